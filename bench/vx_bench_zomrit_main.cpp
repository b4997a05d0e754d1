// Drives a network-data checking service (the stand-in) alone, the way the
// daemon feeds it an INSTREAM: HELLO with flow control, INIT, DATA_CHUNKs of
// at most the granted credit, SCAN_REQUEST; then prints the throughput. It
// shows whether the service can keep up with the daemon at all.
//
//   vx-bench-zomrit --socket PATH [--size BYTES] [--chunk BYTES] [--jobs N]
//
// The last line is "RESULT ok=<jobs> errors=<n> seconds=<s> mib_s=<MiB/s>".
#include "bench/vx_bench_net.hpp"

#include <poll.h>

#include <charconv>

#include "zomrit_client_ipc.pb.h"

using namespace vx_bench;

namespace {

class vx_bench_zomrit_link_t {
public:
    explicit vx_bench_zomrit_link_t(const std::string& path)
        : fd_(connect_blocking(vx_bench_endpoint_t::parse("unix:" + path)))
    {
        if (fd_ < 0)
            die("connect " + path);
    }
    ~vx_bench_zomrit_link_t() { ::close(fd_); }

    void send(const zm::ClientMessage& m)
    {
        size_t size = m.ByteSizeLong();
        frame_.resize(4 + size);
        put_le32(&frame_[0], uint32_t(size));
        m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&frame_[4]));
        write_all(frame_.data(), frame_.size());
    }

    // Reads one message; with `wait` false only when one has begun to arrive.
    bool receive(zm::ServerMessage& m, bool wait)
    {
        if (!wait) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
        }
        char head[4];
        read_all(head, 4);
        std::string payload(get_le32(head), '\0');
        read_all(&payload[0], payload.size());
        if (!m.ParseFromString(payload))
            die("a service message that does not parse");
        return true;
    }

private:
    void write_all(const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                die("send to the service");
            p += w;
            n -= size_t(w);
        }
    }
    void read_all(char* p, size_t n)
    {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                die("receive from the service");
            p += r;
            n -= size_t(r);
        }
    }

    int fd_;
    std::string frame_;
};

uint64_t number(const char* text)
{
    uint64_t n = 0;
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, n);
    if (r.ec != std::errc() || r.ptr != end)
        usage_error(std::string("not a number: ") + text);
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    uint64_t size = 256ull << 20, chunk = 1 << 20, jobs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--socket")
            path = argv[i + 1];
        else if (a == "--size")
            size = number(argv[i + 1]);
        else if (a == "--chunk")
            chunk = number(argv[i + 1]);
        else if (a == "--jobs")
            jobs = number(argv[i + 1]);
        else
            usage_error("unknown option " + a);
    }
    if (path.empty() || chunk == 0)
        usage_error("vx-bench-zomrit --socket PATH [--size BYTES] [--chunk BYTES] [--jobs N]");
    const std::vector<char>& data = pattern_bytes(chunk);

    vx_bench_zomrit_link_t link(path);
    zm::ClientMessage out;
    zm::ServerMessage in;
    long long credit = 0;
    uint64_t errors = 0;
    auto take = [&](const zm::ServerMessage& m) {
        if (m.tag() == zm::ServerMessage::ADJUST_WINDOW)
            credit += m.window_change();
        else if (m.tag() != zm::ServerMessage::SCAN_RESPONSE)
            ++errors;
        return m.tag() == zm::ServerMessage::SCAN_RESPONSE;
    };

    out.set_tag(zm::ClientMessage::HELLO);
    out.set_origin(kz::APP_VEXAD);
    out.set_flow_control(true);
    link.send(out);

    uint64_t start = now_ns();
    for (uint64_t job = 1; job <= jobs; ++job) {
        out.Clear();
        out.set_tag(zm::ClientMessage::INIT);
        out.set_job_id(uint32_t(job));
        link.send(out);
        for (uint64_t sent = 0; sent < size;) {
            while (link.receive(in, credit <= 0))
                take(in);
            uint64_t piece = std::min<uint64_t>({uint64_t(credit), chunk, size - sent});
            out.Clear();
            out.set_tag(zm::ClientMessage::DATA_CHUNK);
            out.set_job_id(uint32_t(job));
            out.set_data(data.data(), piece);
            link.send(out);
            credit -= (long long)piece;
            sent += piece;
        }
        out.Clear();
        out.set_tag(zm::ClientMessage::SCAN_REQUEST);
        out.set_job_id(uint32_t(job));
        link.send(out);
        for (;;) {
            link.receive(in, true);
            if (take(in))
                break;
        }
        if (in.job_id() != job || !in.has_scan_report() || in.scan_report().virus_size() != 0)
            ++errors;
    }
    double seconds = double(now_ns() - start) / 1e9;
    std::printf("RESULT ok=%llu errors=%llu seconds=%.3f mib_s=%.1f\n", (unsigned long long)jobs,
                (unsigned long long)errors, seconds, double(size * jobs) / seconds / 1048576.0);
    return errors ? 1 : 0;
}
