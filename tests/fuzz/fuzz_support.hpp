#pragma once
// What the fuzz targets share: a private sandbox directory, the daemon's
// application object on a monitor socket pair driven turn by turn, length
// framing for the harness's side of a link, and in-process stand-ins for the
// configuration daemon and the two checking services.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_scan_callback.hpp"
#include "error.pb.h"

namespace kz { class VexadConfig; }

// Reads fuzz input front to back; reads past the end give zeros.
class vx_fuzz_input_t {
public:
    vx_fuzz_input_t(const uint8_t* data, std::size_t size) : data(data), left(size) {}
    bool empty() const { return left == 0; }
    std::size_t remaining() const { return left; }
    uint8_t byte();
    uint32_t u32();
    // Up to n bytes (fewer at the end).
    std::string bytes(std::size_t n);
    std::string rest() { return bytes(left); }

private:
    const uint8_t* data;
    std::size_t left;
};

// Process-wide set-up, run once: the sandbox with its fixture tree as the
// working directory, and a log sink that discards everything.
void vx_fuzz_setup();
// The descriptors this process holds.
int vx_fuzz_descriptor_count();
// The sandbox's absolute path (no trailing slash).
const std::string& vx_fuzz_sandbox();

// Makes an arbitrary configuration safe to apply inside a fuzzing process:
// local socket paths and log files land in the sandbox (their lengths, and
// so the too-long cases, are kept), TCP ports become 0 unless they are
// invalid, and console logging is discarded.
void vx_fuzz_confine(kz::VexadConfig& config);

// A frame: the 4-byte little-endian length, then the payload.
std::string vx_fuzz_frame(const std::string& payload);

// Collects whole frames from a non-blocking socket.
class vx_fuzz_frame_reader_t {
public:
    // Reads what is there; false at end of stream or on an error.
    bool read_from(int fd);
    // The next whole payload, if one is complete.
    std::optional<std::string> next();

private:
    std::string buffer;
};

// The application object on a monitor socket pair, driven turn by turn by
// the target. An exception that leaves the event loop (which ends the real
// process) is caught and recorded. Once it is gone, the process must hold
// as many descriptors as before it came, else the process aborts: a
// finding (the target closes its own first).
class vx_fuzz_daemon_t {
public:
    vx_fuzz_daemon_t();
    ~vx_fuzz_daemon_t();

    vx_inventory_t& inventory() { return *inv; }
    qx_io_service_t& io() { return inv->get_io_service(); }
    // The configuration daemon's end, non-blocking.
    int monitor_end() const { return monitor_fd; }
    bool ended() const { return has_ended; }
    int status() const { return exit_status; }

    // Called between turns: the harness's side of every link.
    std::function<bool()> service;

    // Runs what is ready; returns how many handlers ran, and records an
    // exception that left the loop.
    std::size_t poll();
    // Turns until `done` holds, the daemon ends, or the loop and the
    // services stay idle for a few turns in a row.
    void settle(const std::function<bool()>& done = nullptr);
    // Writes all bytes to a non-blocking descriptor, turning the loop while
    // it is full; false when the other end is gone or the daemon ended.
    bool write_all(int fd, const std::string& bytes);
    // Applies a configuration through the application's slot (a failure
    // ends the daemon as in the real process).
    void apply(const kz::VexadConfig& config);
    // What SIGTERM does: emit the stop signal; the daemon has then ended.
    void terminate();

private:
    void record(int status);

    std::optional<vx_inventory_t> inv;
    int descriptors_before = 0;
    int monitor_fd = -1;
    bool has_ended = false;
    int exit_status = 0;
};

// A configuration daemon that answers the socket-path requests with the
// given paths and drops every other frame the daemon sends.
class vx_fuzz_monitor_t {
public:
    vx_fuzz_monitor_t(int fd, const std::string& gurdek_path, const std::string& zomrit_path)
        : fd(fd), gurdek_path(gurdek_path), zomrit_path(zomrit_path) {}
    // One service turn; true when anything happened.
    bool service(vx_fuzz_daemon_t& daemon);

private:
    int fd;
    std::string gurdek_path;
    std::string zomrit_path;
    vx_fuzz_frame_reader_t reader;
};

// A listening local socket in the sandbox whose accepted connections speak
// one of the checking-service protocols, answering every request at once:
// clean, or a detection for "virus" in the path or "VIRUS" in the data, or
// an alarm for "alarm" in the path or "ALARM" in the data. Data beyond all
// the credit ever granted aborts the process: a finding. (A credit taken
// back may meet data already on its way, so only grants count.)
class vx_fuzz_service_t {
public:
    enum kind_t { GURDEK, ZOMRIT };
    // `credit`: ZOMRIT's initial grant; every chunk is re-granted.
    vx_fuzz_service_t(kind_t kind, const std::string& name, int32_t credit = 4096);
    ~vx_fuzz_service_t();
    const std::string& path() const { return socket_path; }
    // Accepts and answers; true when anything happened.
    bool service(vx_fuzz_daemon_t& daemon);
    // Accepts one queued connection; its descriptor, or -1.
    int accept_one();
    // The service fails: every accepted connection is closed.
    void drop_clients();
    // ZOMRIT: a credit change to every connection.
    void adjust(vx_fuzz_daemon_t& daemon, int32_t change);

private:
    struct client_t {
        int fd;
        vx_fuzz_frame_reader_t reader;
        std::map<uint32_t, std::string> data;  // ZOMRIT: each job's bytes
        int64_t granted = 0;                    // ZOMRIT: the sum of all grants
        int64_t received = 0;                   // ZOMRIT: data bytes taken
    };
    // ZOMRIT: a credit change sent to one connection.
    void grant(vx_fuzz_daemon_t& daemon, client_t& client, int32_t change);
    void answer(vx_fuzz_daemon_t& daemon, client_t& client, const std::string& payload);

    kind_t kind;
    int32_t credit;
    std::string socket_path;
    int listen_fd = -1;
    std::list<client_t> clients;
};

// Sends bytes with SCM_RIGHTS carrying the given descriptors.
bool vx_fuzz_send_with_fds(int fd, const std::string& bytes, const int* fds, std::size_t count);
// Reads and drops what a non-blocking descriptor has; false at end of
// stream or error. Appends to `out` when given.
bool vx_fuzz_drain(int fd, std::string* out = nullptr);
// A connected local socket pair, both ends close-on-exec.
void vx_fuzz_socket_pair(int& a, int& b);
void vx_fuzz_set_non_blocking(int fd);

// One checking-service link of the daemon (Link is vx_gurdek_connection_t or
// vx_zomrit_connection_t) connected to a socket the fuzz input speaks for.
// What the link sends is read and dropped.
template <typename Link>
class vx_fuzz_link_rig_t {
public:
    typedef void (Link::*socket_answer_t)(kz::ErrorCode, const std::string&);

    vx_fuzz_link_rig_t(vx_fuzz_service_t::kind_t kind, const std::string& name, socket_answer_t answer)
        : service(kind, name), link(Link::create(&daemon.inventory(), "fuzz")), answer(answer)
    {
        link->error_signal.connect([this](const boost::system::error_code&) { failed = true; });
        daemon.service = [this]() {
            vx_fuzz_drain(daemon.monitor_end());
            if (service_fd >= 0)
                vx_fuzz_drain(service_fd);
            return false;
        };
    }

    // The service's end of stream, then the link is stopped.
    ~vx_fuzz_link_rig_t()
    {
        if (service_fd >= 0) {
            ::shutdown(service_fd, SHUT_WR);
            daemon.settle([this]() { return failed; });
            ::close(service_fd);
        }
        link->stop();
    }

    bool running() const { return !daemon.ended() && !failed; }
    bool connected() const { return service_fd >= 0; }

    // The monitor link's answer: the service's path, or an error code.
    void connect()
    {
        if (service_fd >= 0)
            return;
        ((*link).*answer)(kz::EC_OK, service.path());
        service_fd = service.accept_one();
    }
    // The operations every link shares, by the top two bits of `op`:
    // connect, the monitor link's error answer `code`, stop, or a toggle of
    // stop_in_callback.
    void control(uint8_t op, uint8_t code)
    {
        switch (op >> 6) {
        case 0: connect(); break;
        case 1: ((*link).*answer)(static_cast<kz::ErrorCode>(code % 130), ""); break;
        case 2: link->stop(); break;
        default: stop_in_callback = !stop_in_callback; break;
        }
    }

    // Bytes from the service.
    void write(const std::string& bytes)
    {
        if (service_fd >= 0)
            daemon.write_all(service_fd, bytes);
    }

    // A job callback that stops the link while stop_in_callback is set.
    vx_scan_callback_t callback()
    {
        return [this](unsigned int, const kz::ScanReport&) {
            if (stop_in_callback)
                link->stop();
        };
    }

    vx_fuzz_daemon_t daemon;
    vx_fuzz_service_t service;
    std::shared_ptr<Link> link;
    bool stop_in_callback = false;

private:
    socket_answer_t answer;
    int service_fd = -1;
    bool failed = false;
};
