/*
 * Drains a descriptor into a string, polling with a zero timeout before each read so that it does
 * not wait.
 */
#include "support_daemon_socket.hpp"

#include <poll.h>
#include <unistd.h>

std::string vx_test_read_ready(int fd)
{
    std::string out;
    char buffer[4096];
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}
