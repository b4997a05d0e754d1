/*
 * Supplies the plumbing for the benchmark programs: endpoint parsing, connecting and listening
 * sockets, descriptor passing, partial reads and writes, and an epoll wrapper. Text becomes an
 * endpoint value, which the connect and listen helpers turn into a descriptor; the poller then
 * reports readiness for it, and the length collector and gather queue carry unfinished input and
 * output from one event to the next. Setup failures end the process through die or usage_error,
 * while the connect, send and receive helpers return -1 with errno set so that the caller can
 * decide.
 */
#pragma once
// Small socket and epoll helpers shared by the benchmark programs. They use
// nothing of the daemon: the benchmarks must measure it from the outside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vx_bench {

// The epoll flags as plain numbers, so that conditionals may mix them with 0.
constexpr uint32_t ev_in = EPOLLIN;
constexpr uint32_t ev_out = EPOLLOUT;
constexpr uint32_t ev_rdhup = EPOLLRDHUP;

// Reads errno for its message, so it must be called before another library call can overwrite the
// value. It exits with 2, which keeps runtime failures distinct from the 64 of usage_error.
[[noreturn]] inline void die(const std::string& what)
{
    std::fprintf(stderr, "fatal: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

[[noreturn]] inline void usage_error(const std::string& what)
{
    std::fprintf(stderr, "usage error: %s\n", what.c_str());
    std::exit(64);
}

// Taken from the steady clock, so wall-clock adjustments don't disturb intervals. Only the
// difference between two readings means anything.
inline uint64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void set_nonblocking(int fd)
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop flags such as O_APPEND.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        die("fcntl O_NONBLOCK");
}

// Idle and load runs need many descriptors: take the hard limit.
inline void raise_nofile()
{
    rlimit rl{};
    // Best effort: if either call fails, the process simply goes on with the limit it had.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Stores the most significant byte first, whatever the host order: 258 becomes 00 00 01 02. The
// caller provides four writable bytes, with no alignment needed.
inline void put_be32(char* p, uint32_t v)
{
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

// The mirror image of put_be32, least significant byte first: 258 becomes 02 01 00 00.
inline void put_le32(char* p, uint32_t v)
{
    p[0] = char(v);
    p[1] = char(v >> 8);
    p[2] = char(v >> 16);
    p[3] = char(v >> 24);
}

inline uint32_t get_be32(const char* p)
{
    // Plain char may be signed, so a byte such as 0x80 would widen to 0xffffff80 and spoil the
    // upper bits; reading through unsigned char prevents that.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

inline uint32_t get_le32(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[3]) << 24) | (uint32_t(u[2]) << 16) | (uint32_t(u[1]) << 8) | u[0];
}

// Bytes as a C-like literal, for printing mismatched replies.
inline std::string escape(const std::string& s, size_t max = 200)
{
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; ++i) {
        // Unsigned, so that bytes from 0x80 up reach the hex branch as 128 to 255 and print as
        // exactly two digits.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += char(c);
    }
    // The limit counts input bytes, not escaped characters, and the suffix gives the full input
    // length.
    if (s.size() > max)
        out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

// "tcp:HOST:PORT" or "unix:PATH".
struct vx_bench_endpoint_t {
    bool local = false;
    std::string path;
    sockaddr_in in{};

    // A default-constructed endpoint has port 0 and so counts as not set. A TCP endpoint made with
    // port 0 also reports false here.
    bool valid() const { return local ? !path.empty() : in.sin_port != 0; }

    static vx_bench_endpoint_t tcp(const std::string& host, uint16_t port)
    {
        vx_bench_endpoint_t e;
        e.in.sin_family = AF_INET;
        e.in.sin_port = htons(port);
        // Only dotted IPv4 text passes; host names are not resolved and end the program as a usage
        // error.
        if (::inet_pton(AF_INET, host.c_str(), &e.in.sin_addr) != 1)
            usage_error("bad IPv4 address: " + host);
        return e;
    }

    static vx_bench_endpoint_t parse(const std::string& text)
    {
        if (text.compare(0, 5, "unix:") == 0) {
            vx_bench_endpoint_t e;
            e.local = true;
            e.path = text.substr(5);
            // Equality is refused too, because sun_path needs one byte for the terminating NUL
            // that unix_address keeps.
            if (e.path.size() >= sizeof(sockaddr_un::sun_path))
                usage_error("socket path too long: " + e.path);
            return e;
        }
        if (text.compare(0, 4, "tcp:") == 0) {
            std::string rest = text.substr(4);
            size_t colon = rest.rfind(':');
            if (colon == std::string::npos)
                usage_error("expected tcp:HOST:PORT: " + text);
            return tcp(rest.substr(0, colon), uint16_t(std::atoi(rest.c_str() + colon + 1)));
        }
        usage_error("expected tcp:HOST:PORT or unix:PATH: " + text);
    }

    std::string text() const
    {
        if (local)
            return "unix:" + path;
        char host[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string("tcp:") + host + ":" + std::to_string(ntohs(in.sin_port));
    }
};

inline sockaddr_un unix_address(const std::string& path)
{
    // Zero-filled, and at most size - 1 bytes are copied, so the path stays NUL-terminated even if
    // it is too long and gets cut.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    return a;
}

// Starts a non-blocking connect. Returns the descriptor, or -1 with errno set
// (EAGAIN: a local listener's backlog is full, try again later).
inline int start_connect(const vx_bench_endpoint_t& e)
{
    int fd = ::socket(e.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (e.local) {
        sockaddr_un a = unix_address(e.path);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Turns off Nagle's algorithm, so small writes are not held back waiting for
        // acknowledgements, which would distort latency figures.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.in), sizeof e.in);
    }
    // EINPROGRESS counts as success: the descriptor is returned while the TCP handshake still
    // runs. The outcome shows later, when the socket turns writable and SO_ERROR can be read.
    if (rc < 0 && errno != EINPROGRESS) {
        // close may change errno, so the reason for the failed connect is saved across it for the
        // caller.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A blocking connect, for the few long-lived links of the limit server.
inline int connect_blocking(const vx_bench_endpoint_t& e)
{
    int fd = ::socket(e.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The lambda gives the local address a scope of its own within the conditional; connect has
    // finished with it by the time it returns.
    int rc = e.local ? [&] {
        sockaddr_un a = unix_address(e.path);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }()
                     : ::connect(fd, reinterpret_cast<const sockaddr*>(&e.in), sizeof e.in);
    if (rc < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Returns a non-blocking listener, so accept yields EAGAIN when no connection waits. For a local
// endpoint, whatever file is at the path is unlinked first, since a leftover socket file would
// make bind fail with EADDRINUSE.
inline int listen_on(const vx_bench_endpoint_t& e, int backlog)
{
    int fd = ::socket(e.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    int rc;
    if (e.local) {
        ::unlink(e.path.c_str());
        sockaddr_un a = unix_address(e.path);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Lets a restarted benchmark bind its port again while connections of the previous run are
        // still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&e.in), sizeof e.in);
    }
    if (rc < 0)
        die("bind " + e.text());
    if (::listen(fd, backlog) < 0)
        die("listen " + e.text());
    return fd;
}

// Reports the port in host order. It is useful after listening on port 0, where the kernel picks a
// free one. The descriptor must be an IPv4 socket, as the result is read as sockaddr_in.
inline uint16_t bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        die("getsockname");
    return ntohs(a.sin_port);
}

// One data block and room for `fds` descriptors of ancillary data.
template <size_t fds>
struct vx_bench_fd_message_t {
    iovec iov;
    // Aligned for cmsghdr because the CMSG macros access headers in place, and zeroed so that no
    // stray bytes are taken for header fields.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * fds)] = {};
    msghdr msg{};

    // msg points into this same object, so a copy would still refer to the original's iov and
    // control; use it where it was built. The const_cast is needed because iovec has no const
    // form, and the receiving side passes a writable buffer.
    vx_bench_fd_message_t(const char* data, size_t size)
        : iov{const_cast<char*>(data), size}
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

// Sends bytes with one descriptor attached (SCM_RIGHTS). Returns what sendmsg returns.
inline ssize_t send_with_fd(int sock, const char* data, size_t size, int fd)
{
    vx_bench_fd_message_t<1> m(data, size);
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would kill
    // the process. The caller keeps its own descriptor and still has to close it.
    return ::sendmsg(sock, &m.msg, MSG_NOSIGNAL);
}

// Receives bytes and takes at most one passed descriptor into `fd` when it
// holds none (closing any other).
inline ssize_t recv_with_fd(int sock, char* data, size_t size, int& fd)
{
    // There is room for four descriptors although one at most is kept, so that extras arrive and
    // can be closed here.
    vx_bench_fd_message_t<4> m(data, size);
    ssize_t n = ::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The header length covers the header plus the payload, so subtracting the empty-message
        // length leaves the descriptors: 8 payload bytes give a count of 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            // A negative fd means the caller holds none. The first descriptor fills it and later
            // ones are closed, as they would otherwise leak; a descriptor held from an earlier
            // call is kept too.
            if (fd < 0)
                fd = got;
            else
                ::close(got);
        }
    }
    return n;
}

// Collects a 4-byte length that may arrive in pieces.
struct vx_bench_length_t {
    char bytes[4];
    size_t have = 0;

    // Takes what it needs from [p, p+n); true once all four bytes are in
    // (and then ready for the next length).
    bool take(const char*& p, size_t& n)
    {
        // Takes no more than is missing and advances p and n past it. With 3 bytes already in and
        // 5 offered, it takes 1 and leaves 4 for the caller as payload.
        size_t part = std::min(n, 4 - have);
        std::memcpy(bytes + have, p, part);
        have += part;
        p += part;
        n -= part;
        if (have < 4)
            return false;
        // Only the counter is reset: bytes still holds the finished length, which must be decoded
        // before the next call overwrites it.
        have = 0;
        return true;
    }
};

// A queue of byte ranges written with one sendmsg per call; the ranges must
// stay valid until written.
class vx_bench_gather_t {
public:
    void clear()
    {
        iov_.clear();
        pos_ = 0;
        offset_ = 0;
        queued_ = 0;
    }
    void add(const void* p, size_t n)
    {
        // Empty ranges are dropped, so each entry stands for real bytes and empty() means that
        // nothing is left to write.
        if (n == 0)
            return;
        iov_.push_back(iovec{const_cast<void*>(p), n});
        queued_ += n;
    }
    bool empty() const { return pos_ == iov_.size(); }
    size_t queued() const { return queued_; }

    // Writes what the socket takes. Returns bytes written, 0 when it takes
    // nothing now (EAGAIN), -1 on an error (errno set).
    ssize_t write_some(int fd)
    {
        // Caps one call at 64 ranges; longer queues need further calls.
        iovec v[64];
        size_t count = 0;
        for (size_t i = pos_; i < iov_.size() && count < 64; ++i, ++count) {
            v[count] = iov_[i];
            // Only the first pending range can be partly written, so the offset applies to it
            // alone. The copy is adjusted, while the stored entry keeps its full length for the
            // accounting below.
            if (i == pos_) {
                v[count].iov_base = static_cast<char*>(v[count].iov_base) + offset_;
                v[count].iov_len -= offset_;
            }
        }
        if (count == 0)
            return 0;
        msghdr msg{};
        msg.msg_iov = v;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        size_t left = size_t(n);
        queued_ -= left;
        // Moves the position past what the kernel took. With ranges of 10 and 20 bytes and 15
        // written, the first is finished, pos_ becomes 1 and offset_ 5, so the next call resumes
        // at the sixth byte of the second range.
        while (left > 0) {
            size_t in_this = iov_[pos_].iov_len - offset_;
            if (left < in_this) {
                offset_ += left;
                break;
            }
            left -= in_this;
            ++pos_;
            offset_ = 0;
        }
        // Finished entries stay in the vector until the whole queue is drained; clearing then
        // resets the indices together.
        if (pos_ == iov_.size())
            clear();
        return n;
    }

private:
    std::vector<iovec> iov_;
    // Index of the first range not fully written; offset_ is how much of that range has gone out,
    // and queued_ the total still unsent.
    size_t pos_ = 0;
    size_t offset_ = 0;
    size_t queued_ = 0;
};

// A thin epoll owner; the user data is a pointer to the handler.
class vx_bench_poller_t {
public:
    vx_bench_poller_t()
        : fd_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (fd_ < 0)
            die("epoll_create1");
    }
    ~vx_bench_poller_t() { ::close(fd_); }
    // Not copyable, since two owners would close the same epoll descriptor twice.
    vx_bench_poller_t(const vx_bench_poller_t&) = delete;
    vx_bench_poller_t& operator=(const vx_bench_poller_t&) = delete;

    void add(int fd, uint32_t events, void* data) { control(EPOLL_CTL_ADD, fd, events, data); }
    // Replaces both the event mask and the data pointer, so the handler must be passed again even
    // if only the events change.
    void modify(int fd, uint32_t events, void* data) { control(EPOLL_CTL_MOD, fd, events, data); }
    // The result is ignored, so removing a descriptor that is not registered does no harm, unlike
    // add and modify, which end the program on failure.
    void remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }
    int wait(epoll_event* events, int max, int timeout_ms)
    {
        int n = ::epoll_wait(fd_, events, max, timeout_ms);
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        // A wait interrupted by a signal returns 0, just like a timeout, so callers should check
        // their clock rather than assume the full time has passed.
        return n < 0 ? 0 : n;
    }

private:
    void control(int op, int fd, uint32_t events, void* data)
    {
        epoll_event ev{};
        ev.events = events;
        // Handed back unchanged with each event, so the handler must outlive its registration and
        // any events already fetched.
        ev.data.ptr = data;
        if (::epoll_ctl(fd_, op, fd, &ev) < 0)
            die("epoll_ctl");
    }
    int fd_;
};

// Data bytes for streams: lower-case letters, which no stand-in reads as a marker.
inline const std::vector<char>& pattern_bytes(size_t size)
{
    // One shared buffer that only grows, so the result may be longer than requested. Growing can
    // reallocate it and invalidate pointers from earlier calls, including ranges queued in a
    // gather object; ask for the largest size first.
    static std::vector<char> bytes;
    if (bytes.size() < size) {
        bytes.resize(size);
        // Each byte depends only on its index (26 is 'a' again, 27 is 'b'), so refilling after
        // growth leaves the earlier contents the same.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char('a' + i % 26);
    }
    return bytes;
}

} // namespace vx_bench
