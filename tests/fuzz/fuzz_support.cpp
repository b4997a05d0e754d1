/*
 * Runs the daemon inside the test process on one thread and plays the other ends of its sockets:
 * the configuration daemon, the two checking services and the client. Frames read from a socket
 * collect in a frame reader, are answered one by one, and the answers go back through write_all,
 * which turns the daemon's loop when a socket is full. settle alternates the loop with the
 * target's service callback until both are idle. The daemon's constructor makes the sandbox and
 * working directory that the services' socket paths and the fixture need, so it comes first. Its
 * destructor aborts if the number of open descriptors has changed.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "daemon/vx_config.hpp"
#include "daemon/vx_process.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "gurdek_client_ipc.pb.h"
#include "log.pb.h"
#include "pelind_vexad_ipc.pb.h"
#include "scan_report.pb.h"
#include "vexad_config.pb.h"
#include "zomrit_client_ipc.pb.h"

namespace {

// Empty until the sandbox exists, which is also how vx_fuzz_setup knows that it has already run.
std::string sandbox_path;

void remove_sandbox()
{
    // The error-code overload is used because an exception leaving an exit handler would end the
    // process through std::terminate.
    boost::system::error_code ignored;
    if (!sandbox_path.empty())
        boost::filesystem::remove_all(sandbox_path, ignored);
}

void write_file(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, so a fixture file never has only part of its content.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("fixture: " + path);
    ::close(fd);
}

// Scan paths of the fuzzed inputs stay inside this small tree, which has a
// file of each verdict, nesting, an empty directory, a FIFO and links,
// among them a cycle.
void make_fixture(const std::string& root)
{
    const std::string w = root + "/w";
    // Parents stand before their children, since mkdir creates one level at a time.
    for (const std::string& dir : {w, w + "/dir", w + "/dir/sub", w + "/empty"})
        ::mkdir(dir.c_str(), 0755);
    write_file(w + "/clean.txt", "hello\n");
    write_file(w + "/virus.txt", "VIRUS\n");
    write_file(w + "/alarm.txt", "ALARM\n");
    write_file(w + "/dir/a.txt", "a\n");
    write_file(w + "/dir/sub/virus.b", "VIRUS b\n");
    ::mkfifo((w + "/fifo").c_str(), 0644);
    // Link targets are resolved from the directory holding the link: dir/up leads back to w, so
    // dir/up/dir is dir again, and that is the cycle.
    if (::symlink("dir", (w + "/link_dir").c_str()) != 0 || ::symlink("..", (w + "/dir/up").c_str()) != 0
        || ::symlink("nowhere", (w + "/dangling").c_str()) != 0)
        throw std::runtime_error("fixture: symlink");
}

std::string hex_name(char prefix, const std::string& text)
{
    // Few names on purpose: distinct paths often meet at one file.
    const std::size_t h = std::hash<std::string>()(text) % 16;
    return std::string(1, prefix) + "0123456789abcdef"[h];
}

// The result has no '/', so it is a name in the working directory. An empty path stays empty, and
// that case still reaches the daemon.
std::string confined_path(char prefix, const std::string& path)
{
    if (path.empty())
        return path;
    // An 8-character path becomes the prefix, one hex digit and six 'x'. A path of one character
    // grows to two.
    std::string name = hex_name(prefix, path);
    // Keep the length, so that a path too long for a socket address stays so.
    if (path.size() > name.size())
        name.append(path.size() - name.size(), 'x');
    return name;
}

void confine_log(kz::Log& log)
{
    if (log.type() == kz::Log::FILE) {
        // An empty path is kept, so the daemon still meets a file log without a name.
        if (!log.path().empty())
            log.set_path("/dev/null");
    } else if (log.type() == kz::Log::STDERR) {
        log.set_type(kz::Log::FILE);
        log.set_path("/dev/null");
    }
}

// The log sink of the set-up; a configuration's sink stays installed after
// its daemon, so each daemon ends with this one again.
void install_discarding_log()
{
    kz::Log discard;
    discard.set_type(kz::Log::FILE);
    discard.set_path("/dev/null");
    qx_log_t::set(qx_log_t::create(discard));
}

} // namespace

// Past the end of the input this gives zeros, so a target can read its arguments without checking
// what is left.
uint8_t vx_fuzz_input_t::byte()
{
    if (left == 0)
        return 0;
    --left;
    return *data++;
}

uint32_t vx_fuzz_input_t::u32()
{
    // Big-endian. Input that runs out fills the low end with zeros: with only 01 02 left, the
    // value is 0x01020000.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | byte();
    return v;
}

std::string vx_fuzz_input_t::bytes(std::size_t n)
{
    // Asking for more than is left gives what there is, so the length bytes of an input need not
    // match its size.
    n = std::min(n, left);
    std::string out(reinterpret_cast<const char*>(data), n);
    data += n;
    left -= n;
    return out;
}

void vx_fuzz_setup()
{
    // Each daemon calls this, but one process makes one sandbox and keeps its working directory
    // there for all later inputs.
    if (!sandbox_path.empty())
        return;
    char templ[] = "/tmp/vxfuzz-XXXXXX";
    if (!::mkdtemp(templ))
        throw std::runtime_error("mkdtemp");
    sandbox_path = templ;
    // Registered before the fixture is built, so that a normal exit after a failure there still
    // removes what was made.
    std::atexit(remove_sandbox);
    make_fixture(sandbox_path);
    if (::chdir((sandbox_path + "/w").c_str()) != 0)
        throw std::runtime_error("chdir");
    // Nothing is held in memory for a sink that never comes.
    install_discarding_log();
    // As the daemon's main does: the library's own messages go to the log.
    install_protobuf_log_handler();
    const char* level = std::getenv("VX_FUZZ_LOG_LEVEL");
    qx_log_t::level_ = level ? std::atoi(level) : qx_log_t::error;
}

// Empty before vx_fuzz_setup. A service builds its socket path from this, so it must be
// constructed after the first daemon.
const std::string& vx_fuzz_sandbox() { return sandbox_path; }

int vx_fuzz_descriptor_count()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int n = 0;
    while (::readdir(dir))
        ++n;
    ::closedir(dir);
    // ".", ".." and the directory's own descriptor.
    return n - 3;
}

void vx_fuzz_confine(kz::VexadConfig& config)
{
    if (config.has_actual_log())
        confine_log(*config.mutable_actual_log());
    if (!config.has_endpoint())
        return;
    // Items are changed in place. An item without a socket is left as it is.
    for (kz::VexadEndpointConfig& item : *config.mutable_endpoint()->mutable_item()) {
        if (!item.has_vexad_socket())
            continue;
        kz::AnySocket& socket = *item.mutable_vexad_socket();
        // Port 0 lets the system choose a free port, so inputs cannot collide with ports in use. A
        // number above 65535 is left alone, so the invalid value still reaches the daemon.
        if (socket.has_local())
            socket.set_local(confined_path('L', socket.local()));
        else if (socket.has_ip() && socket.ip().port() <= 65535)
            socket.mutable_ip()->set_port(0);
    }
}

std::string vx_fuzz_frame(const std::string& payload)
{
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame;
    // The length goes out lowest byte first: a payload of 300 bytes starts with 2c 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>(n >> (8 * i));
    return frame + payload;
}

bool vx_fuzz_frame_reader_t::read_from(int fd) { return vx_fuzz_drain(fd, &buffer); }

// Takes one complete frame off the front. An incomplete one stays in the buffer for the next read,
// and a frame of length 0 gives an empty string, which differs from nullopt.
std::optional<std::string> vx_fuzz_frame_reader_t::next()
{
    if (buffer.size() < 4)
        return std::nullopt;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer.data());
    const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    // The 4 is taken from the buffer's size, not added to n: 4 + n is 32-bit arithmetic and would
    // wrap for lengths near the maximum. The erase below widens n for the same reason.
    if (buffer.size() - 4 < n)
        return std::nullopt;
    std::string payload = buffer.substr(4, n);
    buffer.erase(0, 4 + static_cast<std::size_t>(n));
    return payload;
}

// The daemon

vx_fuzz_daemon_t::vx_fuzz_daemon_t()
{
    // Set-up comes before the count, so descriptors it leaves open belong to the baseline. The
    // socket pair comes after it, so both ends must be closed again by the end.
    vx_fuzz_setup();
    descriptors_before = vx_fuzz_descriptor_count();
    int daemon_end = -1;
    vx_fuzz_socket_pair(daemon_end, monitor_fd);
    vx_fuzz_set_non_blocking(monitor_fd);
    inv.emplace(daemon_end);
}

vx_fuzz_daemon_t::~vx_fuzz_daemon_t()
{
    // The order matters: the daemon stops, its objects go, then the monitor's end and the
    // configured log sink, and only then are descriptors counted. A target must have closed its
    // own descriptors and destroyed its services by this point.
    if (!has_ended)
        terminate();
    inv.reset();
    ::close(monitor_fd);
    install_discarding_log();
    const int descriptors_after = vx_fuzz_descriptor_count();
    if (descriptors_after != descriptors_before) {
        std::fprintf(stderr, "descriptors: %d before the daemon, %d after it\n", descriptors_before,
                     descriptors_after);
        std::abort();
    }
}

void vx_fuzz_daemon_t::record(int status)
{
    has_ended = true;
    exit_status = status;
}

// Returns how many handlers ran. An exception that ends the daemon counts as one, so the caller
// sees a turn in which something happened.
std::size_t vx_fuzz_daemon_t::poll()
{
    if (has_ended)
        return 0;
    try {
        // An io_context that has run out of work stays stopped, and poll would then run nothing
        // until it is restarted.
        if (io().stopped())
            io().restart();
        return io().poll();
    } catch (kz::ErrorCode code) {
        record(code);
    } catch (const std::exception& e) {
        record(qx_proto_error_of(e));
    }
    return 1;
}

void vx_fuzz_daemon_t::settle(const std::function<bool()>& done)
{
    // Every peer of the daemon is in this process and every socket is
    // local, so what one side writes is readable by the other at once:
    // two turns in a row with nothing to do mean nothing more will happen
    // (but for timers, which the targets do not wait for).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int idle = 0;
    while (!has_ended && idle < 2 && std::chrono::steady_clock::now() < deadline) {
        const std::size_t ran = poll();
        // This runs even when the poll just before ended the daemon, so what it wrote last can
        // still be read.
        const bool serviced = service ? service() : false;
        if (done && done())
            return;
        // Any work starts the count again: turns that run 3, 0 and 0 handlers, with no service
        // activity, give idle 0, 1, 2 and end the loop.
        idle = ran || serviced ? 0 : idle + 1;
    }
}

// Returns false when the other end is gone, the daemon has ended with the socket full, or no
// progress is made. Part of the bytes may have been sent by then.
bool vx_fuzz_daemon_t::write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    int stalls = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Only stalls in a row count towards the limit, so a long transfer that keeps moving
            // is not cut off.
            stalls = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The daemon reads only when its loop turns.
            if (has_ended || ++stalls > 200)
                return false;
            const std::size_t ran = poll();
            const bool serviced = service ? service() : false;
            if (!ran && !serviced)
                ::usleep(200);
            continue;
        }
        return false;
    }
    return true;
}

void vx_fuzz_daemon_t::apply(const kz::VexadConfig& config)
{
    if (has_ended)
        return;
    // An error code thrown for a refused configuration becomes the exit status, as it does in
    // poll. Other exceptions go on to the caller.
    try {
        inv->on_config(config);
    } catch (kz::ErrorCode code) {
        record(code);
    }
}

void vx_fuzz_daemon_t::terminate()
{
    // A status already recorded is kept, so stopping a daemon that failed does not hide its error.
    if (has_ended)
        return;
    inv->stop_signal();
    record(kz::EC_APP_TERMINATED);
}

// The configuration daemon

bool vx_fuzz_monitor_t::service(vx_fuzz_daemon_t& daemon)
{
    const bool open = reader.read_from(fd);
    bool any = false;
    while (std::optional<std::string> payload = reader.next()) {
        // A frame counts as activity even if it does not parse or gets no answer, since reading it
        // may have made room for the daemon to write.
        any = true;
        kz::Vexad2PelindMessage request;
        if (!request.ParsePartialFromString(*payload))
            continue;
        kz::Pelind2VexadMessage response;
        if (request.tag() == kz::Vexad2PelindMessage::GET_GURDEK_REQUEST) {
            response.set_tag(kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE);
            response.set_socket_path(gurdek_path);
        } else if (request.tag() == kz::Vexad2PelindMessage::GET_ZOMRIT_REQUEST) {
            response.set_tag(kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE);
            response.set_socket_path(zomrit_path);
        } else {
            continue;
        }
        daemon.write_all(fd, vx_fuzz_frame(response.SerializePartialAsString()));
    }
    (void)open;
    return any;
}

// The checking services

vx_fuzz_service_t::vx_fuzz_service_t(kind_t kind, const std::string& name, int32_t credit)
    : kind(kind), credit(credit), socket_path(vx_fuzz_sandbox() + "/" + name)
{
    ::unlink(socket_path.c_str());
    // Non-blocking, so that accept_one returns -1 when nobody is waiting. The socket listens from
    // the constructor on, so the daemon can connect before service has run.
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(listen_fd, 64) != 0)
        throw std::runtime_error("service socket: " + socket_path);
}

vx_fuzz_service_t::~vx_fuzz_service_t()
{
    for (client_t& client : clients)
        ::close(client.fd);
    ::close(listen_fd);
    ::unlink(socket_path.c_str());
}

int vx_fuzz_service_t::accept_one()
{
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool vx_fuzz_service_t::service(vx_fuzz_daemon_t& daemon)
{
    bool any = false;
    for (int fd; (fd = accept_one()) >= 0;) {
        clients.push_back(client_t{fd, {}, {}});
        any = true;
    }
    for (auto it = clients.begin(); it != clients.end();) {
        // The result is kept until the complete frames have been answered: requests that arrive
        // together with the end of the stream are still handled before the client is closed.
        const bool open = it->reader.read_from(it->fd);
        while (std::optional<std::string> payload = it->reader.next()) {
            any = true;
            answer(daemon, *it, *payload);
        }
        if (!open) {
            ::close(it->fd);
            it = clients.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

void vx_fuzz_service_t::drop_clients()
{
    for (client_t& client : clients)
        ::close(client.fd);
    // The listening socket stays open, so the daemon can connect again and starts with fresh
    // credit counts and no held data.
    clients.clear();
}

void vx_fuzz_service_t::adjust(vx_fuzz_daemon_t& daemon, int32_t change)
{
    for (client_t& client : clients)
        grant(daemon, client, change);
}

void vx_fuzz_service_t::grant(vx_fuzz_daemon_t& daemon, client_t& client, int32_t change)
{
    zm::ServerMessage message;
    message.set_tag(zm::ServerMessage::ADJUST_WINDOW);
    message.set_window_change(change);
    // Counted before the write, which may turn the daemon's loop. A negative change is sent but
    // not subtracted, because data may already be on its way under the earlier credit: after 640
    // and -128, granted is still 640.
    if (change > 0)
        client.granted += change;
    daemon.write_all(client.fd, vx_fuzz_frame(message.SerializePartialAsString()));
}

// Verdicts are fixed by plain text: the path for the file service, the data for the stream
// service. ParsePartial accepts messages that lack required fields, and what does not parse is
// dropped without a reply.
void vx_fuzz_service_t::answer(vx_fuzz_daemon_t& daemon, client_t& client, const std::string& payload)
{
    std::string reply;
    if (kind == GURDEK) {
        gk::ClientMessage request;
        if (!request.ParsePartialFromString(payload))
            return;
        gk::ServerMessage response;
        if (request.tag() == gk::ClientMessage::OPEN_PROXY_REQUEST) {
            response.set_tag(gk::ServerMessage::OPEN_PROXY_RESPONSE);
        } else if (request.tag() == gk::ClientMessage::PROXY_SCAN_REQUEST
                   && request.path().find("alarm") != std::string::npos) {
            response.set_tag(gk::ServerMessage::PROXY_ALARM);
            response.mutable_error()->set_code(kz::EC_PERMISSION_DENIED);
        } else if (request.tag() == gk::ClientMessage::PROXY_SCAN_REQUEST) {
            response.set_tag(gk::ServerMessage::PROXY_SCAN_RESPONSE);
            response.set_serial(request.serial());
            kz::ScanReport& report = *response.mutable_scan_report();
            report.set_object(request.path());
            // The path decides, not the file's content. "alarm" was tested first and wins over
            // "virus", and a path with neither gets a report without a virus, meaning clean.
            if (request.path().find("virus") != std::string::npos) {
                kz::Virus& virus = *report.add_virus();
                virus.set_type(kz::SE_KNOWN_VIRUS);
                virus.set_name("Test.Virus");
            }
        } else {
            return;
        }
        reply = response.SerializePartialAsString();
    } else {
        zm::ClientMessage request;
        if (!request.ParsePartialFromString(payload))
            return;
        zm::ServerMessage response;
        if (request.tag() == zm::ClientMessage::HELLO) {
            // The first credit may be zero or negative, in which case the daemon has to hold its
            // data until a later adjust raises it.
            grant(daemon, client, credit);
            return;
        } else if (request.tag() == zm::ClientMessage::DATA_CHUNK) {
            client.received += static_cast<int64_t>(request.data().size());
            // The daemon must never send more than it was granted. With a credit of 128, a chunk
            // of 100 is within it, and the grant below raises the total to 228, leaving 128 open
            // again.
            if (client.received > client.granted) {
                std::fprintf(stderr, "data beyond the credit: %lld bytes taken, %lld granted\n",
                             static_cast<long long>(client.received), static_cast<long long>(client.granted));
                std::abort();
            }
            std::string& held = client.data[request.job_id()];
            // Limits memory to less than 8192 bytes a job. Chunks are joined before the search, so
            // "ALA" followed by "RM" is still found.
            if (held.size() < 4096)
                held += request.data().substr(0, 4096);
            if (held.find("ALARM") == std::string::npos) {
                grant(daemon, client, static_cast<int32_t>(request.data().size()));
                return;
            }
            // Mid-stream: the verdict comes before the end of the data.
            response.set_tag(zm::ServerMessage::ALARM);
            response.set_job_id(request.job_id());
            response.mutable_error()->set_code(kz::EC_PERMISSION_DENIED);
            client.data.erase(request.job_id());
        } else if (request.tag() == zm::ClientMessage::SCAN_REQUEST) {
            response.set_tag(zm::ServerMessage::SCAN_RESPONSE);
            response.set_job_id(request.job_id());
            kz::ScanReport& report = *response.mutable_scan_report();
            report.set_object("stream");
            // A job that sent no data gets an empty entry here and so a clean report. The entry is
            // erased afterwards, so the id can be used again.
            if (client.data[request.job_id()].find("VIRUS") != std::string::npos) {
                kz::Virus& virus = *report.add_virus();
                virus.set_type(kz::SE_KNOWN_VIRUS);
                virus.set_name("Test.Virus");
            }
            client.data.erase(request.job_id());
        } else if (request.tag() == zm::ClientMessage::RESET) {
            client.data.erase(request.job_id());
            return;
        } else {
            return;
        }
        reply = response.SerializePartialAsString();
    }
    daemon.write_all(client.fd, vx_fuzz_frame(reply));
}

// Descriptors

bool vx_fuzz_send_with_fds(int fd, const std::string& bytes, const int* fds, std::size_t count)
{
    char byte = 0;
    iovec iov{};
    // On a stream socket descriptors travel only with at least one byte of data, so empty input
    // sends a single zero byte.
    iov.iov_base = bytes.empty() ? &byte : const_cast<char*>(bytes.data());
    iov.iov_len = bytes.empty() ? 1 : bytes.size();
    // The cmsghdr member gives the buffer the alignment that the control header needs.
    union {
        cmsghdr align;
        char buffer[CMSG_SPACE(sizeof(int) * 4)];
    } control{};
    // Four descriptors are what the control buffer has room for.
    count = std::min<std::size_t>(count, 4);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    // A -1 among the descriptors makes the kernel refuse the whole message, bytes included. True
    // means the descriptors went out, though perhaps with only part of the bytes.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

// Reads until nothing is waiting. True means the connection is still open, false that it has ended
// or failed, and bytes read before that are in out either way.
bool vx_fuzz_drain(int fd, std::string* out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            if (out)
                out->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void vx_fuzz_socket_pair(int& a, int& b)
{
    // The caller owns both ends. They are blocking at first, and being local sockets they can
    // carry descriptors.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    a = fds[0];
    b = fds[1];
}

// Adds the flag to those already set, since F_SETFL replaces the whole set.
void vx_fuzz_set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
