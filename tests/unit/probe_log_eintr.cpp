// Replaces write() for this program so that writes to descriptor 2 can be
// cut short or interrupted on demand, then logs through the console sink.
// Prints every intercepted call as "<offset>:<result>" on standard output.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "framework/qx_log.hpp"

namespace {

// The scripted results of the next calls on descriptor 2: a byte count
// (at most what was asked for) or -1 for EINTR.
std::vector<long> script;
std::size_t next_step = 0;
const char* line_start = nullptr;
std::string calls;

long real_write(int fd, const void* data, std::size_t size)
{
    return ::syscall(SYS_write, fd, data, size);
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size)
{
    if (fd != 2 || next_step >= script.size())
        return real_write(fd, data, size);
    if (line_start == nullptr)
        line_start = static_cast<const char*>(data);
    const long step = script[next_step++];
    const long offset = static_cast<const char*>(data) - line_start;
    if (step < 0) {
        calls += std::to_string(offset) + ":EINTR ";
        errno = EINTR;
        return -1;
    }
    const long done = real_write(fd, data, std::min(size, static_cast<std::size_t>(step)));
    calls += std::to_string(offset) + ":" + std::to_string(done) + " ";
    return done;
}

int main()
{
    qx_log_t::set(qx_log_t::create_console());

    // "Warning: interrupted line\n" is 26 bytes: 5, two interruptions, the rest.
    script = {5, -1, -1, 100};
    QX_LOG_WARNING("interrupted line");
    std::printf("%s\n", calls.c_str());

    script = {-1, 100};
    next_step = 0;
    line_start = nullptr;
    calls.clear();
    qx_log_t::log_no_memory();
    std::printf("%s\n", calls.c_str());
    return 0;
}
