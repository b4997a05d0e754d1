// The limit: what the daemon's work costs on this machine with no logic at
// all. A single-threaded epoll server that answers the daemon's bytes for
// the benchmark's commands, and relays stream data to a sink process over a
// local socket with a 4-byte little-endian length per piece, as the daemon
// relays to its network-data service.
//
//   vx-bench-limit serve [--tcp HOST:PORT] [--unix PATH] --sink PATH
//   vx-bench-limit sink PATH
//
// Both print "READY ..." once they listen (serve: "READY tcp=<port>").
//
// Sink protocol: frames of [length LE32][bytes]; a length of 0 ends a job and
// is answered with the frame [02 00 00 00] "OK". One sink link per client.
#include "bench/vx_bench_net.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <deque>
#include <memory>

using namespace vx_bench;

namespace {

// One receive takes up to this much; it is also the relay's piece size bound.
char scratch[256 * 1024];
// A connection's queued output beyond this stops it reading more input.
const size_t backlog_limit = 1 << 20;
// A command line longer than this is refused.
const size_t max_line = 4096;

// main sets this before the first handler is made, because handler constructors register
// themselves with it. The object lives on main's stack and stays valid since run does not return.
vx_bench_poller_t* poller;
vx_bench_endpoint_t sink_endpoint;

// Base of what an epoll entry points at; run calls on_event through the entry's data pointer. A
// handler that ends is marked closed and moved to graveyard instead of being deleted on the spot,
// because the batch in progress may still hold an event with its address. That is why the
// connection handlers test closed before anything else.
class vx_bench_handler_t {
public:
    virtual ~vx_bench_handler_t() = default;
    virtual void on_event(uint32_t events) = 0;
    bool closed = false;
};

// Handlers closed during one batch of events are deleted after it.
std::vector<std::unique_ptr<vx_bench_handler_t>> graveyard;

// Queued output of one socket, written whenever it can be.
class vx_bench_output_t {
public:
    // Bytes before offset_ are already written. They stay in data_ until the buffer runs empty, so
    // a partial write does not move the rest.
    size_t pending() const { return data_.size() - offset_; }

    // Writes `head` and `body` at once when nothing waits, queues the rest.
    // Returns false on a write error.
    bool send(int fd, const char* head, size_t head_size, const char* body, size_t body_size)
    {
        // A direct write is allowed only when nothing is queued; otherwise the new bytes would
        // overtake older ones still waiting in data_.
        if (pending() == 0) {
            iovec v[2] = {{const_cast<char*>(head), head_size}, {const_cast<char*>(body), body_size}};
            msghdr msg{};
            msg.msg_iov = v;
            msg.msg_iovlen = 2;
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // A socket that would block counts as zero bytes written, so both parts get queued.
            // With a 4-byte head and a 100-byte body, n = 2 queues the last 2 head bytes and the
            // whole body; n = 10 leaves no head and queues the body from byte 6, 94 bytes.
            size_t done = n < 0 ? 0 : size_t(n);
            data_.clear();
            offset_ = 0;
            if (done < head_size)
                data_.append(head + done, head_size - done);
            done = done > head_size ? done - head_size : 0;
            data_.append(body + done, body_size - done);
            return true;
        }
        data_.append(head, head_size);
        data_.append(body, body_size);
        return true;
    }

    // Queues without trying to write; the bytes leave with the next flush, which the client's
    // update makes.
    void append(const std::string& bytes) { data_ += bytes; }

    bool flush(int fd)
    {
        while (pending() > 0) {
            ssize_t n = ::send(fd, data_.data() + offset_, pending(), MSG_NOSIGNAL);
            // A full socket is no error: true is returned with the rest still queued, and the
            // caller must then ask for EPOLLOUT to get another try. False means the connection
            // can't be used further.
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            offset_ += size_t(n);
        }
        data_.clear();
        offset_ = 0;
        // One burst may have grown the buffer far beyond normal use, so its memory is given back
        // once it is empty.
        if (data_.capacity() > backlog_limit)
            data_.shrink_to_fit();
        return true;
    }

private:
    std::string data_;
    size_t offset_ = 0;
};

class vx_bench_client_conn_t;

// The relay's link to the sink, one per client connection.
class vx_bench_sink_link_t : public vx_bench_handler_t {
public:
    explicit vx_bench_sink_link_t(vx_bench_client_conn_t* owner);
    ~vx_bench_sink_link_t() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    size_t pending() const { return out_.pending(); }

    // Sends one frame. With size 0 the frame is just the four zero bytes that end a job. The size
    // must fit 32 bits; callers pass no more than one scratch buffer holds. A failed write ends
    // the whole process.
    void forward(const char* data, size_t size)
    {
        char head[4];
        put_le32(head, uint32_t(size));
        if (!out_.send(fd_, head, 4, data, size))
            die("write to sink");
        arm();
    }

    void on_event(uint32_t events) override;

private:
    // EPOLLOUT is asked for only while output waits, since a level-triggered socket with room
    // would otherwise be reported at every wait. writing_ remembers the present state so that the
    // poller is called on a change alone.
    void arm()
    {
        bool want = out_.pending() > 0;
        if (want != writing_) {
            writing_ = want;
            poller->modify(fd_, ev_in | (want ? ev_out : 0), this);
        }
    }

    vx_bench_client_conn_t* owner_;
    int fd_;
    bool writing_ = false;
    vx_bench_output_t out_;
    std::string in_;
};

class vx_bench_port_t;

class vx_bench_client_conn_t : public vx_bench_handler_t {
public:
    explicit vx_bench_client_conn_t(int fd)
        : fd_(fd)
    {
        poller->add(fd_, EPOLLIN | EPOLLRDHUP, this);
    }
    ~vx_bench_client_conn_t() override
    {
        // A descriptor that was received but not taken by a FILDES command is still owned here.
        if (held_fd_ >= 0)
            ::close(held_fd_);
        ::close(fd_);
    }

    void on_event(uint32_t events) override
    {
        // An earlier event of the same batch, such as a verdict on the sink link, may already have
        // closed this connection.
        if (closed)
            return;
        if ((events & EPOLLOUT) && !out_.flush(fd_)) {
            close();
            return;
        }
        // Hang-ups and errors also go through a receive, so bytes sent before the peer closed are
        // still handled, and the result of the receive decides whether to close.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            ssize_t n = recv_with_fd(fd_, scratch, sizeof scratch, held_fd_);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close();
                return;
            }
            if (n > 0)
                feed(scratch, size_t(n));
        }
        update();
    }

    // A job's data goes to the sink; its verdict comes back in order.
    void relay(const char* data, size_t size)
    {
        if (size > 0)
            link().forward(data, size);
    }
    // The prefix is fixed now, because next_command raises id_ long before the verdict comes: a
    // stream sent as command 3 is answered "3: stream: OK" even if id_ is 5 by then. The text may
    // be queued after the frame is sent, since verdicts are read in a later event.
    void end_job(const std::string& text)
    {
        link().forward("", 0); // the empty frame ends the job
        jobs_.push_back(prefix() + text);
    }
    // Verdicts come in the order of the empty frames, so the front entry is the matching one.
    // Other replies don't wait in jobs_, so a PING sent after an INSTREAM may be answered first.
    // The update at the end can close this connection and its link, which the caller must check.
    void on_verdict()
    {
        if (jobs_.empty())
            die("verdict without a job");
        reply_raw(jobs_.front());
        jobs_.pop_front();
        update();
    }
    void on_port_done() { port_ = nullptr; update(); }
    void update();
    void close();

private:
    // A job alternates between mode_length and mode_data until a zero length. mode_fildes waits
    // for one byte, and mode_done is final: input is ignored and update may close.
    enum mode_t { mode_command, mode_length, mode_data, mode_fildes, mode_done };

    // The link is made on first use, so a connection without a job opens none. The connect happens
    // inside the event loop, which serves no other connection meanwhile.
    vx_bench_sink_link_t& link()
    {
        if (!sink_) {
            sink_ = new vx_bench_sink_link_t(this);
            if (!sink_->ok())
                die("connect to sink " + sink_endpoint.text());
        }
        return *sink_;
    }

    std::string prefix() const { return id_ ? std::to_string(id_) + ": " : std::string(); }

    void reply(const std::string& text) { reply_raw(prefix() + text); }
    // Replies collect and go out together once the input at hand is handled.
    void reply_raw(const std::string& line)
    {
        out_.append(line);
        out_.append("\n");
    }

    // One command or argument ends; the next is read inside a session only.
    void next_command()
    {
        if (session_) {
            ++id_;
            mode_ = mode_command;
        } else
            mode_ = mode_done;
    }

    void feed(const char* p, size_t n);
    void command(const std::string& line);
    void fildes();

    int fd_;
    int held_fd_ = -1;
    mode_t mode_ = mode_command;
    bool session_ = false;
    // Zero means no session and gives replies no number. Accepting nIDSESSION raises it to 1, so
    // the first command inside the session is answered with "1: ".
    uint32_t id_ = 0;
    std::string line_;
    vx_bench_length_t length_;
    uint32_t remaining_ = 0;
    uint32_t events_ = EPOLLIN | EPOLLRDHUP;
    std::deque<std::string> jobs_;
    vx_bench_output_t out_;
    vx_bench_sink_link_t* sink_ = nullptr;
    vx_bench_port_t* port_ = nullptr;

    friend class vx_bench_port_t;
};

// STREAM's one-shot data port: accepts one connection and relays its bytes.
class vx_bench_port_t : public vx_bench_handler_t {
public:
    explicit vx_bench_port_t(vx_bench_client_conn_t* owner)
        : owner_(owner)
    {
        // Port 0 lets the system choose a free port, which bound_port then reads back for the PORT
        // reply.
        listen_fd_ = listen_on(vx_bench_endpoint_t::tcp("127.0.0.1", 0), 1);
        port = bound_port(listen_fd_);
        poller->add(listen_fd_, EPOLLIN, this);
    }
    ~vx_bench_port_t() override { drop(); }

    void on_event(uint32_t) override
    {
        if (closed)
            return;
        if (data_fd_ < 0) {
            data_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (data_fd_ < 0)
                return;
            // The listening socket goes as soon as one connection is there, so a second can't be
            // accepted. Data that has already arrived is reported by the next wait on data_fd_.
            poller->remove(listen_fd_);
            ::close(listen_fd_);
            listen_fd_ = -1;
            poller->add(data_fd_, EPOLLIN | EPOLLRDHUP, this);
            return;
        }
        ssize_t n = ::recv(data_fd_, scratch, sizeof scratch, 0);
        if (n > 0) {
            owner_->relay(scratch, size_t(n));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The sender's close marks the end of the data; there is no length framing on this port.
        owner_->end_job(n == 0 ? "stream: OK" : "stream: ERROR");
        finish();
    }

    // The owner goes: no more calls into it.
    void finish()
    {
        // The order matters: on_port_done clears the owner's port_ before its update runs, so a
        // close started by that update doesn't call finish again. When close is itself the caller,
        // the owner is already marked closed and its update returns at once.
        drop();
        closed = true;
        owner_->on_port_done();
        graveyard.emplace_back(this);
    }

    uint16_t port = 0;

private:
    // Each descriptor becomes -1 once closed, so the destructor's second call finds nothing to do.
    void drop()
    {
        for (int* fd : {&listen_fd_, &data_fd_})
            if (*fd >= 0) {
                poller->remove(*fd);
                ::close(*fd);
                *fd = -1;
            }
    }

    vx_bench_client_conn_t* owner_;
    int listen_fd_ = -1;
    int data_fd_ = -1;
};

vx_bench_sink_link_t::vx_bench_sink_link_t(vx_bench_client_conn_t* owner)
    : owner_(owner)
    , fd_(connect_blocking(sink_endpoint))
{
    if (fd_ >= 0) {
        // The switch comes after the connect because later sends must report a full socket instead
        // of stalling the loop.
        set_nonblocking(fd_);
        poller->add(fd_, EPOLLIN, this);
    }
}

void vx_bench_sink_link_t::on_event(uint32_t events)
{
    if (closed)
        return;
    if ((events & EPOLLOUT) && !out_.flush(fd_))
        die("write to sink");
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            die("sink closed");
        if (n > 0)
            in_.append(buf, size_t(n));
        // The length is given because the text holds zero bytes. One receive may bring several
        // verdicts or part of one, so in_ keeps what isn't complete yet.
        static const std::string verdict("\x02\0\0\0OK", 6);
        while (in_.size() >= verdict.size()) {
            if (in_.compare(0, verdict.size(), verdict) != 0)
                die("sink sent something else than a verdict");
            in_.erase(0, verdict.size());
            owner_->on_verdict();
            // The verdict may have been the last thing the owner waited for. Its close marks this
            // link too, and nothing may be done with the link after that.
            if (closed)
                return;
        }
    }
    arm();
    owner_->update(); // a drained link lets the client be read again
}

void vx_bench_client_conn_t::feed(const char* p, size_t n)
{
    while (n > 0 && !closed) {
        switch (mode_) {
        case mode_command: {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
            // take includes the newline, and a piece without one waits in line_. "nPI" followed by
            // "NG\n" thus becomes "nPING" once the newline is popped.
            size_t take = nl ? size_t(nl - p) + 1 : n;
            line_.append(p, take);
            p += take;
            n -= take;
            if (!nl) {
                if (line_.size() > max_line) {
                    reply("COMMAND TOO LONG");
                    mode_ = mode_done;
                }
                break;
            }
            std::string line;
            line.swap(line_);
            line.pop_back();
            command(line);
            break;
        }
        case mode_length: {
            // The four length bytes may be split over receives; length_ keeps those seen so far.
            // The client's order is big-endian, unlike the sink's frames: 00 00 01 00 means 256.
            if (!length_.take(p, n))
                break;
            remaining_ = get_be32(length_.bytes);
            if (remaining_ == 0) {
                end_job("stream: OK");
                next_command();
            } else
                mode_ = mode_data;
            break;
        }
        case mode_data: {
            // A chunk isn't gathered before it is relayed. A 1 MiB chunk read 256 KiB at a time
            // reaches the sink as at least four frames; only the job's empty frame is a boundary
            // there.
            size_t take = std::min<size_t>(n, remaining_);
            relay(p, take);
            p += take;
            n -= take;
            remaining_ -= uint32_t(take);
            if (remaining_ == 0)
                mode_ = mode_length;
            break;
        }
        case mode_fildes:
            // The byte's value doesn't matter; it is the carrier that the file descriptor was
            // passed with.
            ++p;
            --n;
            fildes();
            break;
        case mode_done:
            return; // one command outside a session: the rest is ignored
        }
    }
}

// Each branch sets the mode for what follows. nSCAN is answered without looking at the path. A
// second nIDSESSION, or nSTREAM inside a session, fails its condition and ends in the last branch,
// which answers and then stops reading commands.
void vx_bench_client_conn_t::command(const std::string& line)
{
    if (line == "nPING") {
        reply("PONG");
        next_command();
    } else if (line == "nIDSESSION" && !session_) {
        session_ = true;
        next_command();
    } else if (line == "nEND" && session_) {
        // There is no reply to nEND. Jobs still waiting for a verdict are answered before update
        // closes.
        session_ = false;
        mode_ = mode_done;
    } else if (line == "nINSTREAM") {
        mode_ = mode_length;
    } else if (line.compare(0, 6, "nSCAN ") == 0) {
        reply(line.substr(6) + ": OK");
        next_command();
    } else if (line == "nFILDES") {
        mode_ = mode_fildes;
    } else if (line == "nSTREAM" && !session_ && !port_) {
        port_ = new vx_bench_port_t(this);
        reply("PORT " + std::to_string(port_->port));
        mode_ = mode_done;
    } else {
        reply(session_ ? "Command invalid inside IDSESSION. ERROR" : "UNKNOWN COMMAND");
        mode_ = mode_done;
    }
}

// Reads the passed file to its end as the job's data.
void vx_bench_client_conn_t::fildes()
{
    // The descriptor is taken out of held_fd_, so it serves one command and the destructor doesn't
    // close it again.
    int fd = held_fd_;
    held_fd_ = -1;
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        reply(fd < 0 ? "No file descriptor received. ERROR" : "fd[" + std::to_string(fd) + "]: Not a regular file ERROR");
    } else {
        ssize_t n;
        while ((n = ::read(fd, scratch, sizeof scratch)) > 0)
            relay(scratch, size_t(n));
        end_job("fd[" + std::to_string(fd) + "]: OK");
    }
    if (fd >= 0)
        ::close(fd);
    next_command();
}

// Reads only while output and relay are within bounds; closes once a
// finished connection has nothing left to send.
void vx_bench_client_conn_t::update()
{
    if (closed)
        return;
    if (out_.pending() && !out_.flush(fd_)) {
        close();
        return;
    }
    // Each condition guards a reply: a job without its verdict, an open data port or unsent output
    // keeps the connection alive.
    if (mode_ == mode_done && jobs_.empty() && !port_ && out_.pending() == 0) {
        close();
        return;
    }
    // With 1.5 MiB waiting on the sink link the client isn't read, which pushes back on the
    // sender. Reading resumes when the link's own event calls update with 1 MiB or less left.
    bool backlog = out_.pending() > backlog_limit || (sink_ && sink_->pending() > backlog_limit);
    uint32_t want = (mode_ == mode_done || backlog ? 0 : ev_in | ev_rdhup) | (out_.pending() ? ev_out : 0);
    if (want != events_) {
        events_ = want;
        poller->modify(fd_, want, this);
    }
}

void vx_bench_client_conn_t::close()
{
    if (closed)
        return;
    // Set first, because port_->finish calls back into update, which must then do nothing.
    closed = true;
    poller->remove(fd_);
    if (port_)
        port_->finish();
    if (sink_) {
        sink_->closed = true;
        graveyard.emplace_back(sink_);
    }
    graveyard.emplace_back(this);
}

class vx_bench_listener_t : public vx_bench_handler_t {
public:
    explicit vx_bench_listener_t(int fd)
        : fd_(fd)
    {
        poller->add(fd_, EPOLLIN, this);
    }
    void on_event(uint32_t) override
    {
        // The bound keeps a flood of new clients from holding up the connections already open;
        // those left over are reported by the next wait.
        for (int i = 0; i < 64; ++i) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0)
                return;
            new vx_bench_client_conn_t(c); // owns itself until it closes
        }
    }

private:
    int fd_;
};

// The sink: takes framed data as fast as it comes, answers each job's end.
class vx_bench_sink_conn_t : public vx_bench_handler_t {
public:
    explicit vx_bench_sink_conn_t(int fd)
        : fd_(fd)
    {
        poller->add(fd_, EPOLLIN, this);
    }
    ~vx_bench_sink_conn_t() override { ::close(fd_); }

    void on_event(uint32_t events) override
    {
        if (closed)
            return;
        if ((events & EPOLLOUT) && !out_.flush(fd_)) {
            close();
            return;
        }
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close();
                return;
            }
            if (n > 0)
                feed(scratch, size_t(n));
        }
        bool want = out_.pending() > 0;
        if (want != writing_) {
            writing_ = want;
            poller->modify(fd_, ev_in | (want ? ev_out : 0), this);
        }
    }

private:
    // Payload is counted and dropped. remaining_ carries a frame over receives, and head_ does the
    // same for a split length.
    void feed(const char* p, size_t n)
    {
        while (n > 0) {
            if (remaining_ > 0) {
                size_t take = std::min<size_t>(n, remaining_);
                remaining_ -= uint32_t(take);
                p += take;
                n -= take;
                continue;
            }
            if (!head_.take(p, n))
                continue;
            remaining_ = get_le32(head_.bytes);
            if (remaining_ == 0) {
                static const char verdict[6] = {2, 0, 0, 0, 'O', 'K'};
                out_.send(fd_, verdict, sizeof verdict, nullptr, 0);
            }
        }
    }

    void close()
    {
        closed = true;
        poller->remove(fd_);
        graveyard.emplace_back(this);
    }

    int fd_;
    vx_bench_length_t head_;
    uint32_t remaining_ = 0;
    bool writing_ = false;
    vx_bench_output_t out_;
};

class vx_bench_sink_listener_t : public vx_bench_handler_t {
public:
    explicit vx_bench_sink_listener_t(int fd)
        : fd_(fd)
    {
        poller->add(fd_, EPOLLIN, this);
    }
    void on_event(uint32_t) override
    {
        // The loop ends when accept fails, so the listening socket must be non-blocking.
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0)
                return;
            new vx_bench_sink_conn_t(c);
        }
    }

private:
    int fd_;
};

[[noreturn]] void run()
{
    epoll_event events[256];
    for (;;) {
        int n = poller->wait(events, 256, -1);
        for (int i = 0; i < n; ++i)
            static_cast<vx_bench_handler_t*>(events[i].data.ptr)->on_event(events[i].events);
        // Deleting waits until here, when no event of the batch can refer to a closed handler.
        graveyard.clear();
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    raise_nofile();
    vx_bench_poller_t p;
    poller = &p;
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sink" && argc == 3) {
        vx_bench_endpoint_t e = vx_bench_endpoint_t::parse(std::string("unix:") + argv[2]);
        new vx_bench_sink_listener_t(listen_on(e, 1024));
        std::printf("READY sink=%s\n", e.path.c_str());
        // A driver may read this through a pipe, where the line would otherwise stay in the
        // buffer.
        std::fflush(stdout);
        run();
    }
    if (mode != "serve")
        usage_error("vx-bench-limit serve [--tcp HOST:PORT] [--unix PATH] --sink PATH | vx-bench-limit sink PATH");
    std::string ready = "READY";
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage_error(a + " needs a value");
        std::string v = argv[++i];
        if (a == "--tcp") {
            int fd = listen_on(vx_bench_endpoint_t::parse("tcp:" + v), 4096);
            new vx_bench_listener_t(fd);
            // The port is read back from the socket, so HOST:0 can be given and the caller learns
            // the real port here.
            ready += " tcp=" + std::to_string(bound_port(fd));
        } else if (a == "--unix") {
            new vx_bench_listener_t(listen_on(vx_bench_endpoint_t::parse("unix:" + v), 4096));
            ready += " unix=" + v;
        } else if (a == "--sink")
            sink_endpoint = vx_bench_endpoint_t::parse("unix:" + v);
        else
            usage_error("unknown option " + a);
    }
    if (!sink_endpoint.valid())
        usage_error("serve needs --sink PATH");
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    run();
}
