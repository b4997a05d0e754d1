// The client side: one connection of the real peer, fed arbitrary bytes in
// arbitrary pieces, with descriptors passed along, a data port to connect
// to, and the end of stream at any point, against in-process stand-ins for
// the configuration daemon and both checking services.
// Input: a byte of initial credit and a byte of stream limit, then
// operations of an operation byte, a length byte and the bytes: bytes sent
// (alone, with one or two descriptors), the end of stream, the data port,
// a service failing, a credit change.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "frontend/vx_vexad_asio_socket.hpp"
#include "frontend/vx_vexad_peer.hpp"
#include "fuzz_support.hpp"

#include "vexad_config.pb.h"

namespace {

// Paths in commands stay inside the fixture tree: a '/' that would begin an
// absolute path, or climb past "..", becomes '_'.
class path_guard_t {
public:
    std::string apply(std::string bytes)
    {
        for (char& c : bytes) {
            if (c == '/' && (is_separator(last) || (last == '.' && before == '.')))
                c = '_';
            before = last;
            last = c;
        }
        return bytes;
    }

private:
    static bool is_separator(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
    }
    char last = '\0';
    char before = '\0';
};

// The descriptor kinds a client may pass.
int open_descriptor(uint8_t kind, int& extra)
{
    switch (kind % 5) {
    case 0: return ::open("clean.txt", O_RDONLY | O_CLOEXEC);
    case 1: return ::open("dir", O_RDONLY | O_CLOEXEC);
    case 2: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        extra = fds[1];
        return fds[0];
    }
    case 3: return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    default: return ::open("clean.txt", O_WRONLY | O_CLOEXEC);
    }
}

int connect_data_port(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        vx_fuzz_set_non_blocking(fd);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The last "PORT <n>" the daemon announced, or 0.
uint16_t announced_port(const std::string& output)
{
    const std::size_t at = output.rfind("PORT ");
    if (at == std::string::npos)
        return 0;
    unsigned long port = 0;
    for (std::size_t i = at + 5; i < output.size() && output[i] >= '0' && output[i] <= '9' && port < 65536; ++i)
        port = port * 10 + static_cast<unsigned long>(output[i] - '0');
    return port < 65536 ? static_cast<uint16_t>(port) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    vx_fuzz_input_t input(data, size);
    const int32_t credit = static_cast<int8_t>(input.byte()) * 64;
    const uint32_t limit = uint32_t(input.byte()) * 64;

    vx_fuzz_daemon_t daemon;
    vx_fuzz_service_t gurdek(vx_fuzz_service_t::GURDEK, "g.sock");
    vx_fuzz_service_t zomrit(vx_fuzz_service_t::ZOMRIT, "z.sock", credit);
    vx_fuzz_monitor_t monitor(daemon.monitor_end(), gurdek.path(), zomrit.path());

    kz::VexadConfig config;
    config.mutable_actual_log()->set_type(kz::Log::FILE);
    config.mutable_actual_log()->set_path("/dev/null");
    config.set_log_level(kz::LOG_LEVEL_ERROR);
    config.set_read_timeout(2000);
    config.set_stream_max_length(limit);
    kz::VexadEndpointConfig& endpoint = *config.mutable_endpoint()->add_item();
    endpoint.set_tag("fuzz");
    endpoint.set_detect_adware(true);
    daemon.apply(config);

    int client = -1;
    int daemon_end = -1;
    vx_fuzz_socket_pair(client, daemon_end);
    vx_fuzz_set_non_blocking(client);
    auto socket = std::make_shared<vx_vexad_asio_socket_t<boost::asio::local::stream_protocol>>(daemon.io());
    socket->asio_socket().assign(boost::asio::local::stream_protocol(), daemon_end);
    // As a listening server does: the peer lives on its own pending
    // operations, and closes the connection when nothing holds it.
    vx_vexad_peer_t::create(&daemon.inventory(), "fuzz")->start(socket);
    socket.reset();

    std::string output;
    bool client_open = true;
    int data_port = -1;
    daemon.service = [&]() {
        bool any = monitor.service(daemon);
        any = gurdek.service(daemon) || any;
        any = zomrit.service(daemon) || any;
        const std::size_t before = output.size();
        if (client_open && !vx_fuzz_drain(client, &output))
            client_open = false;
        if (data_port >= 0 && !vx_fuzz_drain(data_port)) {
            ::close(data_port);
            data_port = -1;
        }
        return any || output.size() != before;
    };

    path_guard_t guard;
    while (!input.empty() && !daemon.ended() && client_open) {
        const uint8_t op = input.byte();
        const std::string bytes = input.bytes(input.byte());
        switch (op % 8) {
        case 4: case 5: {
            int extra[2] = {-1, -1};
            int fds[2] = {open_descriptor(op >> 3, extra[0]), -1};
            const std::size_t count = op % 8 == 5 ? 2 : 1;
            if (count == 2)
                fds[1] = open_descriptor(op >> 5, extra[1]);
            vx_fuzz_send_with_fds(client, guard.apply(bytes), fds, count);
            for (int fd : {fds[0], fds[1], extra[0], extra[1]})
                if (fd >= 0)
                    ::close(fd);
            break;
        }
        case 6:
            ::shutdown(client, SHUT_WR);
            break;
        case 7:
            switch (op >> 3 & 3) {
            case 0:
                // The data port of the last STREAM: connect, send, end.
                if (data_port < 0 && (op & 0x80)) {
                    if (const uint16_t port = announced_port(output))
                        data_port = connect_data_port(port);
                }
                if (data_port >= 0) {
                    daemon.write_all(data_port, bytes);
                    if (op & 0x40)
                        ::shutdown(data_port, SHUT_WR);
                }
                break;
            case 1: gurdek.drop_clients(); break;
            case 2: zomrit.drop_clients(); break;
            default:
                zomrit.adjust(daemon, static_cast<int8_t>(bytes.empty() ? 0 : bytes[0]) * 16);
                break;
            }
            break;
        default:
            daemon.write_all(client, guard.apply(bytes));
            break;
        }
        daemon.settle();
    }
    ::shutdown(client, SHUT_WR);
    if (data_port >= 0)
        ::shutdown(data_port, SHUT_WR);
    daemon.settle([&client_open]() { return !client_open; });
    daemon.terminate();
    if (std::getenv("VX_FUZZ_VERBOSE"))
        std::fprintf(stderr, "client received %zu bytes: %s\n", output.size(), output.c_str());
    if (data_port >= 0)
        ::close(data_port);
    ::close(client);
    return 0;
}
