// Load generator for the daemon's client protocol (and for the limit server,
// which answers the same bytes). Epoll based, one event loop per thread.
//
//   vx-bench-load --scenario <ping|session|instream|scan|fildes|stream|sink|mixed|idle|noread>
//                 [--tcp HOST:PORT] [--unix PATH] [--transport tcp|unix]
//                 [--clients N] [--threads T] [--requests R] [--window W]
//                 [--size BYTES] [--chunk BYTES] [--scan-path P]... [--scan-tree DIR]
//                 [--fildes-file F] [--mix ping,scan,instream,fildes,stream]
//                 [--idle K] [--commands C] [--stall-ms MS] [--hold-ms MS] [--sync]
//                 [--timeout-ms MS] [--sink PATH]
//
// Every reply is checked byte for byte; a mismatch counts as an error and is
// printed. The last line of output is one RESULT line of key=value pairs.
#include "bench/vx_bench_net.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace vx_bench;

namespace {

// A kind names one request of the one-shot client. The session, idle and noread scenarios have no
// kind, and "mixed" picks from a list of them.
enum class kind_t { ping, instream, scan, fildes, stream, sink };

const char* kind_name(kind_t k)
{
    switch (k) {
    case kind_t::ping: return "ping";
    case kind_t::instream: return "instream";
    case kind_t::scan: return "scan";
    case kind_t::fildes: return "fildes";
    case kind_t::stream: return "stream";
    case kind_t::sink: return "sink";
    }
    return "?";
}

// Leaves k unchanged when the name is unknown, so callers must look at the result or set k
// beforehand.
bool parse_kind(const std::string& s, kind_t& k)
{
    for (kind_t c : {kind_t::ping, kind_t::instream, kind_t::scan, kind_t::fildes, kind_t::stream, kind_t::sink})
        if (s == kind_name(c)) {
            k = c;
            return true;
        }
    return false;
}

struct options_t {
    std::string scenario;
    vx_bench_endpoint_t tcp;
    vx_bench_endpoint_t local;
    vx_bench_endpoint_t sink;
    std::string transport = "tcp";
    unsigned clients = 8;
    unsigned threads = 1;
    unsigned window = 64;
    int64_t requests = 10000;
    uint64_t size = 1 << 20;
    uint64_t chunk = 1 << 20;
    std::vector<std::string> scan_paths;
    std::string fildes_file;
    std::vector<kind_t> mix;
    unsigned idle = 10000;
    uint64_t commands = 100000;
    uint64_t stall_ms = 1000;
    uint64_t hold_ms = 0;
    bool sync = false;
    uint64_t timeout_ms = 60000;
};

options_t opt;
// Requests still to be started, shared by the threads. Clients take from it one at a time, so a
// fast connection does more of them than a slow one.
std::atomic<int64_t> budget{0};
std::atomic<unsigned> printed{0};
std::mutex print_mutex;

// fetch_sub returns the value before the subtraction: with 1 left, one caller sees 1 and wins, the
// next sees 0 and stops. Later calls push the count below zero, which still reads as used up.
bool claim() { return budget.fetch_sub(1, std::memory_order_relaxed) > 0; }

// Past this many errors the target is plainly broken: stop starting requests.
const unsigned max_errors = 1000;

void report_error(const std::string& text)
{
    unsigned count = printed.fetch_add(1);
    if (count + 1 == max_errors) {
        // Emptying the budget makes later claims fail, so clients finish what they have in flight
        // and then stop. The comparison is for equality, so this happens once, on the thread that
        // reports that error.
        budget = 0;
        std::fprintf(stderr, "error: %u errors, no further requests started\n", max_errors);
    }
    // The first 30 messages are printed; later errors are still counted in each thread's stats.
    if (count < 30) {
        std::lock_guard<std::mutex> lock(print_mutex);
        std::fprintf(stderr, "error: %s\n", text.c_str());
    }
}

// Waits for one line on standard input: the driver's go-ahead in --sync runs.
void wait_for_driver(const std::string& announce)
{
    std::printf("%s\n", announce.c_str());
    std::fflush(stdout);
    if (opt.sync) {
        std::string line;
        std::getline(std::cin, line);
    }
}

struct stats_t {
    uint64_t done = 0;
    uint64_t errors = 0;
    uint64_t bytes = 0;
    std::vector<uint32_t> latency_us;

    void ok(uint64_t start_ns, uint64_t payload)
    {
        ++done;
        bytes += payload;
        // Nanoseconds become whole microseconds, capped at UINT32_MAX so that a very long wait
        // doesn't wrap to a small value.
        latency_us.push_back(uint32_t(std::min<uint64_t>((now_ns() - start_ns) / 1000, UINT32_MAX)));
    }
    void error(const std::string& text)
    {
        ++errors;
        report_error(text);
    }
};

class vx_bench_client_t;

// What an epoll entry points at: a client and which of its sockets.
struct watch_t {
    vx_bench_client_t* client;
    int which;
};

// What one thread works with. Its clients touch this context alone apart from the shared atomics
// and read-only options, so its members need no lock.
struct thread_ctx_t {
    vx_bench_poller_t poller;
    stats_t stats;
    std::vector<std::unique_ptr<vx_bench_client_t>> clients;
    // Clients whose connect met a full local backlog. run_loop and run_idle swap the list out
    // before they go through it, because a new attempt may add the client again.
    std::vector<vx_bench_client_t*> retry;
    // Clients that still have work; run_loop ends at zero. For idle connections it covers just the
    // time until the connect is settled.
    unsigned active = 0;
    unsigned connecting = 0;
    char buffer[256 * 1024];
};

class vx_bench_client_t {
public:
    explicit vx_bench_client_t(thread_ctx_t& ctx)
        : ctx_(ctx)
    {
    }
    virtual ~vx_bench_client_t() = default;
    virtual void start() = 0;
    virtual void on_event(int which, uint32_t events) = 0;
    // Called about ten times a second.
    virtual void on_tick(uint64_t now) = 0;

protected:
    thread_ctx_t& ctx_;
    watch_t main_watch_{this, 0};
    watch_t data_watch_{this, 1};
};

// Reads what the socket holds into `into`, keeping at most `cap` bytes.
// Returns 1 while open, 0 at end of stream, -1 on an error.
int drain(thread_ctx_t& ctx, int fd, std::string& into, size_t cap)
{
    for (;;) {
        ssize_t n = ::recv(fd, ctx.buffer, sizeof ctx.buffer, 0);
        if (n > 0) {
            // With cap 4096 and 4090 bytes held, a receive of 10 keeps 6 and adds the marker.
            // Reading goes on past the cap so that the end of the stream is still seen.
            size_t room = into.size() < cap ? cap - into.size() : 0;
            into.append(ctx.buffer, std::min<size_t>(room, size_t(n)));
            if (size_t(n) > room)
                into.push_back('\x01'); // marks extra bytes: never a valid reply
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 1;
        if (errno == EINTR)
            continue;
        return -1;
    }
}

// A non-blocking connect reports its result through SO_ERROR. The code is put into errno so that
// callers can print it as they would after a direct failure.
bool connect_failed(int fd, uint32_t events)
{
    if (!(events & EPOLLERR))
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    errno = err;
    return true;
}

// Framing of a stream of `size` bytes in `chunk`-byte chunks, with the
// headers kept so that the gather list can point at them.
struct framing_t {
    char full[4];
    char last[4];
    char zero[4] = {0, 0, 0, 0};

    // For size 10 and chunk 4 this gives 4 and 4 bytes, each behind the full header, then 2 bytes
    // behind the last header, then the zero length. An exact multiple has no last part, and size 0
    // sends the zero length alone. The same pattern bytes serve for each chunk; they must be at
    // least min(chunk, size) long, which main sees to.
    void build(vx_bench_gather_t& g, uint64_t size, uint64_t chunk, bool little_endian)
    {
        const char* data = pattern_bytes(0).data();
        auto put = little_endian ? put_le32 : put_be32;
        put(full, uint32_t(chunk));
        put(last, uint32_t(size % chunk));
        for (uint64_t i = 0; i < size / chunk; ++i) {
            g.add(full, 4);
            g.add(data, chunk);
        }
        if (size % chunk) {
            g.add(last, 4);
            g.add(data, size % chunk);
        }
        g.add(zero, 4);
    }
};

// The data port takes bytes without lengths, so chunk just sets the size of the pieces: size 10
// and chunk 4 give 4, 4 and 2. The chunk must not be 0, or done would not advance.
void add_raw(vx_bench_gather_t& g, uint64_t size, uint64_t chunk)
{
    const char* data = pattern_bytes(0).data();
    for (uint64_t done = 0; done < size; done += chunk)
        g.add(data, std::min(chunk, size - done));
}

// The fixed list of scan paths; each request takes the next.
std::vector<std::string> scan_paths;
// Shared by the threads, so clients together walk through the list; build wraps the number with
// the list's length.
std::atomic<uint64_t> scan_next{0};

// One request per connection: PING, INSTREAM, SCAN, FILDES, STREAM or a job on the sink.
class vx_bench_oneshot_t : public vx_bench_client_t {
public:
    vx_bench_oneshot_t(thread_ctx_t& ctx, unsigned index)
        : vx_bench_client_t(ctx)
        , index_(index)
    {
    }

    void start() override
    {
        ++ctx_.active;
        next_request();
    }

    void on_event(int which, uint32_t events) override
    {
        // Activity on either socket puts off the timeout, which thus measures silence and not the
        // length of the request.
        last_ns_ = now_ns();
        if (which == 1) {
            on_data_event(events);
            return;
        }
        if (!connected_) {
            if (connect_failed(fd_, events)) {
                fail(std::string("connect ") + endpoint_->text() + ": " + std::strerror(errno));
                return;
            }
            connected_ = true;
        }
        if ((events & EPOLLOUT) && !write_closed_)
            write_command();
        if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR))
            read_reply();
    }

    void on_tick(uint64_t now) override
    {
        // The timeout is added to last_ns_ instead of subtracting the times, because last_ns_ can
        // be later than now when a retry began after now was read.
        if (fd_ >= 0 && now > last_ns_ + opt.timeout_ms * 1000000ull)
            fail(std::string("timeout, reply so far: \"") + escape(reply_) + "\"");
    }

    // Repeats just the connect. Going through next_request would claim a second request for the
    // one already built.
    void retry() { begin(); }

private:
    void next_request()
    {
        if (!claim()) {
            // Leaving active is how this client tells run_loop that it has no more work.
            --ctx_.active;
            return;
        }
        ++seq_;
        kind_ = pick_kind();
        build();
        begin();
    }

    kind_t pick_kind() const
    {
        if (opt.scenario != "mixed") {
            kind_t k = kind_t::ping;
            parse_kind(opt.scenario, k);
            return k;
        }
        // seq_ is already 1 for the first request, so client 0 starts with entry 1 of the mix:
        // scan in the default list. The index shifts the start, so that clients don't all send the
        // same kind at once.
        return opt.mix[(index_ + seq_) % opt.mix.size()];
    }

    const vx_bench_endpoint_t* pick_endpoint() const
    {
        switch (kind_) {
        case kind_t::fildes: return &opt.local;
        case kind_t::stream: return &opt.tcp;
        case kind_t::sink: return &opt.sink;
        default: break;
        }
        // The division switches transport once per round of the mix. With five kinds, client 0
        // uses TCP for seq_ 1 to 4 and the local socket for 5 to 9, so over time kinds without a
        // fixed endpoint run on both.
        if (opt.scenario == "mixed" && opt.tcp.valid() && opt.local.valid())
            return ((index_ + seq_ / opt.mix.size()) % 2) ? &opt.local : &opt.tcp;
        return opt.transport == "unix" ? &opt.local : &opt.tcp;
    }

    void build()
    {
        out_.clear();
        reply_.clear();
        payload_ = 0;
        // Needs kind_ to be set: descriptors can be passed over the local socket alone, STREAM
        // goes to the TCP endpoint and sink jobs bypass the server.
        endpoint_ = pick_endpoint();
        switch (kind_) {
        case kind_t::ping:
            command_ = "nPING\n";
            expected_ = "PONG\n";
            break;
        case kind_t::instream:
            command_ = "nINSTREAM\n";
            expected_ = "stream: OK\n";
            payload_ = opt.size;
            break;
        case kind_t::scan: {
            const std::string& path = scan_paths[scan_next.fetch_add(1) % scan_paths.size()];
            command_ = "nSCAN " + path + "\n";
            expected_ = path + ": OK\n";
            break;
        }
        case kind_t::fildes:
            // The X is the one byte of data that follows the command line, as the limit server's
            // FILDES mode expects.
            command_ = "nFILDES\nX";
            expected_.clear(); // fd[<digits>]: OK\n, checked apart
            break;
        case kind_t::stream:
            command_ = "nSTREAM\n";
            expected_.clear(); // PORT <digits>\n then stream: OK\n, checked apart
            payload_ = opt.size;
            break;
        case kind_t::sink:
            command_.clear();
            // The length is given because the verdict frame contains zero bytes, which would end a
            // plain literal early.
            expected_ = std::string("\x02\0\0\0OK", 6);
            payload_ = opt.size;
            break;
        }
        out_.add(command_.data(), command_.size());
        if (kind_ == kind_t::instream || kind_ == kind_t::sink)
            framing_.build(out_, opt.size, opt.chunk, kind_ == kind_t::sink);
    }

    void begin()
    {
        // Set anew on a retry too, so the latency leaves out the time spent waiting for room in
        // the backlog.
        start_ns_ = last_ns_ = now_ns();
        connected_ = write_closed_ = fd_passed_ = write_failed_ = false;
        port_ = 0;
        fd_ = start_connect(*endpoint_);
        if (fd_ < 0) {
            // Not an error: the built request is kept and the client stays active while run_loop
            // holds it in the retry list.
            if (errno == EAGAIN) { // a full local backlog: the next tick tries again
                ctx_.retry.push_back(this);
                return;
            }
            ctx_.stats.error(std::string("connect ") + endpoint_->text() + ": " + std::strerror(errno));
            // A connect that fails at once leads straight into the next request. After max_errors
            // the budget is empty, which ends such a chain.
            next_request();
            return;
        }
        ctx_.poller.add(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, &main_watch_);
    }

    void write_command()
    {
        // The command and the descriptor must leave in one message, so FILDES doesn't use the
        // gather list and just clears it afterwards.
        if (kind_ == kind_t::fildes && !fd_passed_) {
            int file = ::open(opt.fildes_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0) {
                fail("open " + opt.fildes_file + ": " + std::strerror(errno));
                return;
            }
            ssize_t n = send_with_fd(fd_, command_.data(), command_.size(), file);
            ::close(file);
            // Nothing was sent, and fd_passed_ stays false, so the next writable event opens the
            // file and tries again.
            if (n < 0 && errno == EAGAIN)
                return;
            if (n != ssize_t(command_.size())) {
                write_failed_ = true;
                report_error(std::string("FILDES sendmsg: ") + (n < 0 ? std::strerror(errno) : "short write"));
            }
            fd_passed_ = true;
            out_.clear();
        } else if (out_.write_some(fd_) < 0) {
            // The server may have answered and closed early: its reply tells.
            write_failed_ = true;
            out_.clear();
        }
        if (out_.empty()) {
            // This means that nothing is left to write; the socket itself isn't shut down.
            // EPOLLOUT is dropped, since it would be reported at every wait from here on.
            write_closed_ = true;
            ctx_.poller.modify(fd_, EPOLLIN | EPOLLRDHUP, &main_watch_);
        }
    }

    void read_reply()
    {
        int rc = drain(ctx_, fd_, reply_, 4096);
        if (rc < 0) {
            fail(std::string("receive: ") + std::strerror(errno) + ", reply so far: \"" + escape(reply_) + "\"");
            return;
        }
        // Until the PORT line has been handled port_ is 0. False means that the request failed and
        // the next has begun, so fields such as reply_ no longer belong to this one.
        if (kind_ == kind_t::stream && port_ == 0 && !open_data_port())
            return;
        // The sink keeps its connection open after a verdict, so the number of bytes ends the job.
        // For the other kinds the server's close does.
        if (kind_ == kind_t::sink && reply_.size() >= expected_.size()) {
            finish();
            return;
        }
        if (rc == 0)
            finish();
    }

    // Parses "PORT <p>\n" and starts the data connection.
    bool open_data_port()
    {
        size_t nl = reply_.find('\n');
        if (nl == std::string::npos)
            return true;
        unsigned port = 0;
        const char* b = reply_.data() + 5;
        const char* e = reply_.data() + nl;
        auto r = std::from_chars(b, e, port);
        // For "PORT 40001\n" the newline is at 10 and the digits run from 5 to 9. The number must
        // fill that range exactly, so "PORT 40001x" and "PORT 0" are refused.
        if (reply_.compare(0, 5, "PORT ") != 0 || b == e || r.ptr != e || port == 0 || port > 65535) {
            fail("STREAM: expected \"PORT <p>\\n\", got \"" + escape(reply_) + "\"");
            return false;
        }
        port_ = port;
        vx_bench_endpoint_t data = vx_bench_endpoint_t::tcp("127.0.0.1", uint16_t(port));
        data_fd_ = start_connect(data);
        if (data_fd_ < 0) {
            fail(std::string("connect to data port: ") + std::strerror(errno));
            return false;
        }
        data_out_.clear();
        add_raw(data_out_, opt.size, std::max<uint64_t>(opt.chunk, 1));
        ctx_.poller.add(data_fd_, EPOLLOUT | EPOLLRDHUP, &data_watch_);
        return true;
    }

    void on_data_event(uint32_t events)
    {
        if (connect_failed(data_fd_, events)) {
            fail(std::string("data port: ") + std::strerror(errno));
            return;
        }
        if (data_out_.write_some(data_fd_) < 0) {
            fail(std::string("data port write: ") + std::strerror(errno));
            return;
        }
        // The server takes the close as the end of the job, so it may come only after the last
        // byte has been handed to the socket.
        if (data_out_.empty())
            close_data(); // closing is the end of the data
    }

    void close_data()
    {
        if (data_fd_ >= 0) {
            ctx_.poller.remove(data_fd_);
            ::close(data_fd_);
            data_fd_ = -1;
        }
    }

    bool reply_matches() const
    {
        if (kind_ == kind_t::fildes)
            return digits_between(reply_, "fd[", "]: OK\n");
        // The port is put back into the expected text, which proves that the first line had no
        // leading zeros or other variation.
        if (kind_ == kind_t::stream)
            return reply_ == "PORT " + std::to_string(port_) + "\nstream: OK\n";
        return reply_ == expected_;
    }

    static bool digits_between(const std::string& s, const std::string& head, const std::string& tail)
    {
        // The size must exceed both parts together, so at least one digit is needed: "fd[9]: OK\n"
        // has 10 characters against 9 and passes, "fd[]: OK\n" has 9 and doesn't.
        if (s.size() <= head.size() + tail.size() || s.compare(0, head.size(), head) != 0 ||
            s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        for (size_t i = head.size(); i < s.size() - tail.size(); ++i)
            if (s[i] < '0' || s[i] > '9')
                return false;
        return true;
    }

    void finish()
    {
        // Read before close_all, which resets data_fd_. An open data socket here means that the
        // server answered before it had been given all the data.
        bool data_left = data_fd_ >= 0;
        close_all();
        if (!reply_matches())
            ctx_.stats.error(std::string(kind_name(kind_)) + ": expected \"" +
                             (expected_.empty() ? std::string("<pattern>") : escape(expected_)) + "\", got \"" +
                             escape(reply_) + "\"");
        else if (write_failed_ || !write_closed_ || data_left)
            ctx_.stats.error(std::string(kind_name(kind_)) + ": reply before all data was taken");
        else
            ctx_.stats.ok(start_ns_, payload_);
        // This reuses the object, so the results must have been recorded before it.
        next_request();
    }

    void fail(const std::string& why)
    {
        close_all();
        ctx_.stats.error(std::string(kind_name(kind_)) + ": " + why);
        next_request();
    }

    void close_all()
    {
        close_data();
        if (fd_ >= 0) {
            ctx_.poller.remove(fd_);
            ::close(fd_);
            fd_ = -1;
        }
    }

    unsigned index_;
    uint64_t seq_ = 0;
    kind_t kind_ = kind_t::ping;
    const vx_bench_endpoint_t* endpoint_ = nullptr;
    int fd_ = -1;
    int data_fd_ = -1;
    bool connected_ = false;
    bool write_closed_ = false;
    bool write_failed_ = false;
    bool fd_passed_ = false;
    unsigned port_ = 0;
    uint64_t start_ns_ = 0;
    uint64_t last_ns_ = 0;
    uint64_t payload_ = 0;
    std::string command_;
    std::string expected_;
    std::string reply_;
    framing_t framing_;
    vx_bench_gather_t out_;
    vx_bench_gather_t data_out_;
};

// A session of pipelined PINGs: IDSESSION, then `window` PINGs in flight,
// each answered "<id>: PONG\n" in order, then END. With `noread` it sends
// all its commands first and reads only once the server stops taking them.
class vx_bench_session_t : public vx_bench_client_t {
public:
    vx_bench_session_t(thread_ctx_t& ctx, bool noread)
        : vx_bench_client_t(ctx)
        , noread_(noread)
    {
    }

    void start() override
    {
        ++ctx_.active;
        last_ns_ = now_ns();
        fd_ = start_connect(opt.transport == "unix" ? opt.local : opt.tcp);
        if (fd_ < 0) {
            ctx_.stats.error(std::string("session connect: ") + std::strerror(errno));
            --ctx_.active;
            return;
        }
        out_ = "nIDSESSION\n";
        if (noread_) {
            for (uint64_t i = 0; i < opt.commands; ++i)
                out_ += "nPING\n";
            out_ += "nEND\n";
            sent_ids_ = opt.commands;
            end_sent_ = true;
            // EPOLLIN is left out, so replies pile up until the server can't write any more and
            // stops reading.
            events_ = EPOLLOUT;
            ctx_.poller.add(fd_, events_, &main_watch_);
            return;
        }
        // The first PINGs follow nIDSESSION in the same buffer, without waiting for an answer,
        // since that command gets none.
        fill_window();
        events_ = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ctx_.poller.add(fd_, events_, &main_watch_);
    }

    void on_event(int, uint32_t events) override
    {
        if (fd_ < 0)
            return;
        uint64_t now = now_ns();
        if (!connected_) {
            if (connect_failed(fd_, events)) {
                fail(std::string("connect: ") + std::strerror(errno));
                return;
            }
            connected_ = true;
        }
        // After a failed write the socket is closed, so nothing may be read from it.
        if ((events & EPOLLOUT) && !write_some(now))
            return;
        if (reading_ && (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)))
            read_replies(now);
    }

    void on_tick(uint64_t now) override
    {
        if (fd_ < 0)
            return;
        // last_ns_ moves with each successful send, so this is stall_ms without progress. flushed_
        // counts bytes whose buffer was already cleared; added to out_.size() it gives the total,
        // and the line tells how much of it the server took.
        if (!reading_ && now > last_ns_ + opt.stall_ms * 1000000ull) {
            // The server stopped taking commands (or took them all): read now.
            wait_for_driver("STALLED sent_bytes=" + std::to_string(written_) +
                            " of=" + std::to_string(out_.size() + flushed_));
            reading_ = true;
            // The wait may have taken long, so the clock is read again; otherwise the next tick
            // could count it towards the timeout.
            last_ns_ = now_ns();
            update_events();
            return;
        }
        if (now > last_ns_ + opt.timeout_ms * 1000000ull)
            fail("timeout after id " + std::to_string(next_expected_ - 1) + ", pending \"" + escape(in_) + "\"");
    }

private:
    void fill_window()
    {
        // With a window of 64, 70 sent and next_expected_ at 7, exactly 64 are in flight and the
        // loop stops; one more reply allows one more PING.
        while (!end_sent_ && sent_ids_ - (next_expected_ - 1) < opt.window) {
            if (!claim()) {
                // END is sent once the budget is used up and each PING is answered. Until then
                // each batch of replies leads here again, and a repeated claim does no harm.
                if (sent_ids_ == next_expected_ - 1) {
                    out_ += "nEND\n";
                    end_sent_ = true;
                }
                return;
            }
            out_ += "nPING\n";
            ++sent_ids_;
            sent_ns_.push_back(now_ns());
        }
    }

    bool write_some(uint64_t now)
    {
        while (out_off_ < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
            if (n > 0) {
                out_off_ += size_t(n);
                written_ += uint64_t(n);
                last_ns_ = now;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n < 0 && errno == EINTR)
                continue;
            fail(std::string("send: ") + std::strerror(errno));
            return false;
        }
        // The buffer is cleared once fully sent, not after each partial write, so PINGs may be
        // appended while part of it still waits.
        if (out_off_ == out_.size()) {
            flushed_ += out_.size();
            out_.clear();
            out_off_ = 0;
        }
        update_events();
        return true;
    }

    void update_events()
    {
        // In a noread run this becomes 0 when all commands are sent before the stall. That stops
        // no timer: on_tick still runs and turns reading on.
        uint32_t ev = (reading_ ? ev_in | ev_rdhup : 0) | (out_.empty() ? 0 : ev_out);
        if (ev != events_) {
            ctx_.poller.modify(fd_, ev, &main_watch_);
            events_ = ev;
        }
    }

    // Checks every complete reply line; false once a line is wrong.
    bool parse_replies()
    {
        size_t pos = 0;
        for (;;) {
            size_t nl = in_.find('\n', pos);
            if (nl == std::string::npos)
                break;
            // The largest 64-bit number has 20 digits, and ": PONG" adds 6, so 26 of the 32 bytes
            // are used at most.
            char expect[32];
            char* e = std::to_chars(expect, expect + 20, next_expected_).ptr;
            std::memcpy(e, ": PONG", 6);
            e += 6;
            size_t len = size_t(e - expect);
            // The first condition catches a reply to a PING that wasn't sent. Lengths are compared
            // before the bytes, so a correct beginning with something after it is also refused.
            if (next_expected_ > sent_ids_ || nl - pos != len || in_.compare(pos, len, expect, len) != 0) {
                fail("expected \"" + escape(std::string(expect, len)) + "\\n\", got \"" +
                     escape(in_.substr(pos, nl + 1 - pos)) + "\"");
                return false;
            }
            // These PINGs have no start times, so they count as done without a latency and the
            // run's percentiles are printed as 0.
            if (noread_) {
                ++ctx_.stats.done;
            } else {
                ctx_.stats.ok(sent_ns_.front(), 0);
                sent_ns_.erase(sent_ns_.begin()); // short: at most `window` entries
            }
            ++next_expected_;
            pos = nl + 1;
        }
        in_.erase(0, pos);
        // What remains has no newline yet. A valid line is at most 27 bytes long, so more than 64
        // can't become one.
        if (in_.size() > 64) {
            fail("reply line too long: \"" + escape(in_) + "\"");
            return false;
        }
        return true;
    }

    void read_replies(uint64_t now)
    {
        last_ns_ = now;
        int rc;
        // Parse after every receive: a backlog of replies may be large.
        for (;;) {
            ssize_t n = ::recv(fd_, ctx_.buffer, sizeof ctx_.buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                rc = n == 0 ? 0 : (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : -1;
                break;
            }
            in_.append(ctx_.buffer, size_t(n));
            if (!parse_replies())
                return;
        }
        if (rc < 0) {
            fail(std::string("receive: ") + std::strerror(errno));
            return;
        }
        if (rc == 0) {
            // A close is the proper end only after END was sent, the last PING was answered and no
            // partial line is left.
            if (!end_sent_ || next_expected_ - 1 != sent_ids_ || !in_.empty())
                fail("closed after id " + std::to_string(next_expected_ - 1) + " of " + std::to_string(sent_ids_) +
                     ", pending \"" + escape(in_) + "\"");
            else
                close_fd();
            return;
        }
        if (!noread_) {
            fill_window();
            // Sent right away instead of waiting for an EPOLLOUT event; what doesn't fit is left
            // to the event that update_events asks for.
            write_some(now);
        }
    }

    void fail(const std::string& why)
    {
        ctx_.stats.error("session: " + why);
        close_fd();
    }

    void close_fd()
    {
        // The test makes a second call harmless, so active goes down once per session.
        if (fd_ < 0)
            return;
        ctx_.poller.remove(fd_);
        ::close(fd_);
        fd_ = -1;
        --ctx_.active;
    }

    bool noread_;
    // Initialized from noread_, which must therefore stay declared before it.
    bool reading_ = !noread_;
    int fd_ = -1;
    bool connected_ = false;
    bool end_sent_ = false;
    uint32_t events_ = 0;
    uint64_t sent_ids_ = 0;
    uint64_t next_expected_ = 1;
    uint64_t written_ = 0;
    uint64_t flushed_ = 0;
    uint64_t last_ns_ = 0;
    std::vector<uint64_t> sent_ns_;
    std::string out_;
    size_t out_off_ = 0;
    std::string in_;
};

// An idle connection: connects, then holds still until the end of the run;
// any byte or close from the server is an error.
class vx_bench_idle_t : public vx_bench_client_t {
public:
    using vx_bench_client_t::vx_bench_client_t;

    void start() override
    {
        fd_ = start_connect(opt.transport == "unix" ? opt.local : opt.tcp);
        if (fd_ < 0) {
            if (errno == EAGAIN) {
                ctx_.retry.push_back(this);
                return;
            }
            ctx_.stats.error(std::string("idle connect: ") + std::strerror(errno));
            return;
        }
        // Counted after the socket exists, so a failed or postponed connect doesn't take up one of
        // the max_connecting places.
        ++ctx_.connecting;
        ++ctx_.active;
        start_ns_ = now_ns();
        ctx_.poller.add(fd_, EPOLLOUT | EPOLLIN | EPOLLRDHUP, &main_watch_);
    }

    void on_event(int, uint32_t events) override
    {
        if (fd_ < 0)
            return;
        if (!connected_) {
            // The first event settles the connect either way, so both counters go down before the
            // result is known.
            --ctx_.connecting;
            --ctx_.active;
            if (connect_failed(fd_, events)) {
                fail(std::string("connect: ") + std::strerror(errno));
                return;
            }
            connected_ = true;
            ctx_.stats.ok(start_ns_, 0);
            ctx_.poller.modify(fd_, EPOLLIN | EPOLLRDHUP, &main_watch_);
            // The same event may already carry data or a close, which then has to be reported
            // below.
            if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)))
                return;
        }
        std::string got;
        drain(ctx_, fd_, got, 256);
        fail("server spoke or closed: \"" + escape(got) + "\"");
    }

    void on_tick(uint64_t) override {}

    void close_fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void fail(const std::string& why)
    {
        ctx_.stats.error("idle: " + why);
        ctx_.poller.remove(fd_);
        close_fd();
    }

    int fd_ = -1;
    bool connected_ = false;
    uint64_t start_ns_ = 0;
};

void run_loop(thread_ctx_t& ctx, bool until_connected)
{
    epoll_event events[512];
    uint64_t last_tick = now_ns();
    for (;;) {
        // While idle connections are being made, the loop must also wait for postponed connects,
        // which connecting doesn't count.
        if (until_connected ? ctx.connecting == 0 && ctx.retry.empty() : ctx.active == 0)
            return;
        int n = ctx.poller.wait(events, 512, 10);
        for (int i = 0; i < n; ++i) {
            watch_t* w = static_cast<watch_t*>(events[i].data.ptr);
            w->client->on_event(w->which, events[i].events);
        }
        uint64_t now = now_ns();
        // A waiting retry brings this forward to the next pass, at most about 10 ms later when no
        // events come. on_tick then runs more often too, which is fine since it compares times and
        // counts no calls.
        if (now - last_tick > 100000000ull || !ctx.retry.empty()) {
            last_tick = now;
            std::vector<vx_bench_client_t*> again;
            again.swap(ctx.retry);
            for (vx_bench_client_t* c : again) {
                // A one-shot client already holds a claimed request, so it must not go through
                // start, which would also count it as active twice. An idle client counted nothing
                // before it was postponed and can start again.
                if (auto* o = dynamic_cast<vx_bench_oneshot_t*>(c))
                    o->retry();
                else
                    c->start();
            }
            for (auto& c : ctx.clients)
                c->on_tick(now);
        }
    }
}

// Idle connections: at most this many connects in progress at once, so that
// the listener's backlog is never overrun.
const unsigned max_connecting = 200;

void run_idle(thread_ctx_t& ctx)
{
    for (unsigned i = 0; i < opt.idle; ++i)
        ctx.clients.push_back(std::make_unique<vx_bench_idle_t>(ctx));
    size_t next = 0;
    while (next < ctx.clients.size()) {
        // Fills up to 200 connects in progress, then lets events settle some before more are
        // started.
        while (next < ctx.clients.size() && ctx.connecting < max_connecting)
            ctx.clients[next++]->start();
        epoll_event events[512];
        int n = ctx.poller.wait(events, 512, 10);
        for (int i = 0; i < n; ++i) {
            watch_t* w = static_cast<watch_t*>(events[i].data.ptr);
            w->client->on_event(w->which, events[i].events);
        }
        std::vector<vx_bench_client_t*> again;
        again.swap(ctx.retry);
        for (vx_bench_client_t* c : again)
            c->start();
    }
    run_loop(ctx, true);
    wait_for_driver("READY connected=" + std::to_string(ctx.stats.done));
    if (opt.hold_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.hold_ms));
    // Anything the server did meanwhile shows up now.
    epoll_event events[512];
    int n;
    // No events are handled during the wait and the sleep, so they are collected here without
    // blocking. A client that reports an error leaves the poller, so the loop comes to an end.
    while ((n = ctx.poller.wait(events, 512, 0)) > 0)
        for (int i = 0; i < n; ++i) {
            watch_t* w = static_cast<watch_t*>(events[i].data.ptr);
            w->client->on_event(w->which, events[i].events);
        }
    for (auto& c : ctx.clients)
        static_cast<vx_bench_idle_t*>(c.get())->close_fd();
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        // Empty pieces are kept: "ping,,scan" gives three, and the empty one is later refused as
        // an unknown kind. As at least one piece comes back, an accepted --mix is not empty and
        // pick_kind can divide by its size.
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            return out;
        b = e + 1;
    }
}

void parse_options(int argc, char** argv)
{
    opt.mix = {kind_t::ping, kind_t::scan, kind_t::instream, kind_t::fildes, kind_t::stream};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value, so each option may call this once.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(a + " needs a value");
            return argv[++i];
        };
        auto number = [&]() -> uint64_t {
            std::string v = value();
            uint64_t n = 0;
            auto r = std::from_chars(v.data(), v.data() + v.size(), n);
            // The whole text must be a number: "10x" leaves a rest, and "-1" fails because the
            // type is unsigned.
            if (r.ec != std::errc() || r.ptr != v.data() + v.size())
                usage_error(a + ": not a number: " + v);
            return n;
        };
        if (a == "--scenario")
            opt.scenario = value();
        else if (a == "--tcp")
            opt.tcp = vx_bench_endpoint_t::parse("tcp:" + value());
        else if (a == "--unix")
            opt.local = vx_bench_endpoint_t::parse("unix:" + value());
        else if (a == "--sink")
            opt.sink = vx_bench_endpoint_t::parse("unix:" + value());
        else if (a == "--transport")
            opt.transport = value();
        else if (a == "--clients")
            opt.clients = unsigned(number());
        else if (a == "--threads")
            opt.threads = unsigned(number());
        else if (a == "--requests")
            opt.requests = int64_t(number());
        else if (a == "--window")
            opt.window = unsigned(number());
        else if (a == "--size")
            opt.size = number();
        else if (a == "--chunk")
            opt.chunk = number();
        else if (a == "--scan-path")
            opt.scan_paths.push_back(value());
        else if (a == "--scan-tree") {
            std::vector<std::string> found;
            for (auto& e : std::filesystem::recursive_directory_iterator(value()))
                if (e.is_regular_file())
                    found.push_back(e.path().string());
            // Directory order isn't specified, so sorting gives the same request order for the
            // same tree.
            std::sort(found.begin(), found.end());
            opt.scan_paths.insert(opt.scan_paths.end(), found.begin(), found.end());
        } else if (a == "--fildes-file")
            opt.fildes_file = value();
        else if (a == "--mix") {
            opt.mix.clear();
            for (const std::string& k : split(value(), ',')) {
                kind_t kind;
                if (!parse_kind(k, kind) || kind == kind_t::sink)
                    usage_error("--mix: unknown kind " + k);
                opt.mix.push_back(kind);
            }
        } else if (a == "--idle")
            opt.idle = unsigned(number());
        else if (a == "--commands")
            opt.commands = number();
        else if (a == "--stall-ms")
            opt.stall_ms = number();
        else if (a == "--hold-ms")
            opt.hold_ms = number();
        else if (a == "--sync")
            opt.sync = true;
        else if (a == "--timeout-ms")
            opt.timeout_ms = number();
        else
            usage_error("unknown option " + a + " (see the head of vx_bench_load_main.cpp)");
    }
    // Set only if the scenario names a kind, and so read below just for those scenarios.
    kind_t k;
    bool oneshot = parse_kind(opt.scenario, k) || opt.scenario == "mixed";
    if (!oneshot && opt.scenario != "session" && opt.scenario != "idle" && opt.scenario != "noread")
        usage_error("--scenario: unknown " + opt.scenario);
    if (opt.transport != "tcp" && opt.transport != "unix")
        usage_error("--transport: tcp or unix");
    // Chunks are announced in 32 bits, and framing divides by the chunk size, so both ends of the
    // range matter.
    if (opt.chunk == 0 || opt.chunk > 0xffffffffu)
        usage_error("--chunk: 1 .. 2^32-1");
    if (opt.clients == 0 || opt.threads == 0 || opt.window == 0)
        usage_error("--clients, --threads and --window must be at least 1");
    std::vector<kind_t> used = opt.scenario == "mixed" ? opt.mix : std::vector<kind_t>{};
    if (oneshot && opt.scenario != "mixed")
        used.push_back(k);
    // Kinds with an endpoint or input of their own are checked here, before any connection is
    // made; build and pick_endpoint rely on it.
    for (kind_t u : used) {
        if (u == kind_t::scan && opt.scan_paths.empty())
            usage_error("scan needs --scan-path or --scan-tree");
        if (u == kind_t::fildes && (opt.fildes_file.empty() || !opt.local.valid()))
            usage_error("fildes needs --fildes-file and --unix");
        if (u == kind_t::stream && !opt.tcp.valid())
            usage_error("stream needs --tcp");
        if (u == kind_t::sink && !opt.sink.valid())
            usage_error("sink needs --sink");
    }
    if (opt.scenario != "sink" && opt.scenario != "fildes" &&
        !(opt.transport == "unix" ? opt.local : opt.tcp).valid() &&
        !(opt.scenario == "mixed" && (opt.tcp.valid() || opt.local.valid())))
        usage_error("no target: give --tcp or --unix");
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    raise_nofile();
    parse_options(argc, argv);
    // No piece sent is longer than the smaller of the two: with --size 1000 and the default chunk,
    // 1000 bytes are enough.
    pattern_bytes(std::max<uint64_t>(std::min(opt.chunk, opt.size), 1)); // before any thread reads it
    scan_paths = opt.scan_paths;

    bool single = opt.scenario == "idle" || opt.scenario == "noread";
    // No more threads than clients, so each has at least one. Clients are dealt out in turn: 8
    // over 3 threads gives 3, 3 and 2.
    unsigned threads = single ? 1 : std::min(opt.threads, opt.clients);
    std::vector<std::unique_ptr<thread_ctx_t>> ctxs;
    for (unsigned t = 0; t < threads; ++t)
        ctxs.push_back(std::make_unique<thread_ctx_t>());
    budget = opt.requests;

    uint64_t start = now_ns();
    if (opt.scenario == "idle") {
        run_idle(*ctxs[0]);
    } else {
        for (unsigned c = 0; c < (opt.scenario == "noread" ? 1u : opt.clients); ++c) {
            thread_ctx_t& ctx = *ctxs[c % threads];
            if (opt.scenario == "session" || opt.scenario == "noread")
                ctx.clients.push_back(std::make_unique<vx_bench_session_t>(ctx, opt.scenario == "noread"));
            else
                ctx.clients.push_back(std::make_unique<vx_bench_oneshot_t>(ctx, c));
        }
        std::vector<std::thread> workers;
        // Clients exist before their thread starts and are driven by it alone. The reference to
        // the vector's element stays valid because ctxs isn't changed before the joins.
        for (auto& ctx : ctxs)
            workers.emplace_back([&ctx] {
                for (auto& c : ctx->clients)
                    c->start();
                run_loop(*ctx, false);
            });
        for (auto& w : workers)
            w.join();
    }
    double seconds = double(now_ns() - start) / 1e9;

    stats_t all;
    // Read after the workers have ended, so the plain counters need no lock.
    for (auto& ctx : ctxs) {
        all.done += ctx->stats.done;
        all.errors += ctx->stats.errors;
        all.bytes += ctx->stats.bytes;
        all.latency_us.insert(all.latency_us.end(), ctx->stats.latency_us.begin(), ctx->stats.latency_us.end());
    }
    std::sort(all.latency_us.begin(), all.latency_us.end());
    // Takes the sample at that share of the sorted list: of 1000 samples 0.50 gives index 500. The
    // bound keeps the index on the last element at most.
    auto pct = [&](double p) -> uint32_t {
        if (all.latency_us.empty())
            return 0;
        return all.latency_us[std::min(all.latency_us.size() - 1, size_t(p * double(all.latency_us.size())))];
    };
    std::string target = opt.scenario == "sink" ? opt.sink.text()
                         : opt.transport == "unix" || !opt.tcp.valid() ? opt.local.text()
                                                                       : opt.tcp.text();
    std::printf("RESULT scenario=%s target=%s clients=%u threads=%u ok=%llu errors=%llu seconds=%.3f rps=%.1f "
                "p50_us=%u p99_us=%u max_us=%u bytes=%llu mib_s=%.1f\n",
                opt.scenario.c_str(), target.c_str(), single ? 1u : opt.clients, threads,
                (unsigned long long)all.done, (unsigned long long)all.errors, seconds,
                double(all.done) / seconds, pct(0.50), pct(0.99),
                all.latency_us.empty() ? 0u : all.latency_us.back(), (unsigned long long)all.bytes,
                double(all.bytes) / seconds / 1048576.0);
    std::fflush(stdout);
    // One error is enough for a failing exit status, so a script needn't parse the RESULT line to
    // notice it.
    return all.errors ? 1 : 0;
}
