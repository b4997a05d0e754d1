#pragma once
// One client peer's link to the file-checking service. A job is a path: a
// directory is walked here and every regular file below it goes out as one
// PROXY_SCAN_REQUEST; the responses are matched back by serial and the job's
// mode decides which reports reach its callback.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/vx_scan_callback.hpp"
#include "daemon/vx_services.hpp"
#include "framework/qx_basic_ipc_link.hpp"

#include "error.pb.h"
#include "gurdek_client_ipc.pb.h"

class vx_gurdek_connection_t
    : public std::enable_shared_from_this<vx_gurdek_connection_t>,
      public qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> {
public:
    typedef qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> link_t;

    enum { JOB_MODE_FIRST = 0, JOB_MODE_ALL = 1 };

    struct job_t {
        vx_scan_callback_t callback;
        int mode;
        std::string path;
    };

    struct request_t {
        uint32_t job_id;
        uint32_t serial;
    };

    struct by_serial_t {};
    struct by_job_t {};

    typedef boost::multi_index_container<
        request_t,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<boost::multi_index::tag<by_serial_t>,
                                               boost::multi_index::member<request_t, uint32_t, &request_t::serial>>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_job_t>,
                                                   boost::multi_index::member<request_t, uint32_t, &request_t::job_id>>>>
        request_index_t;

    static std::shared_ptr<vx_gurdek_connection_t> create(vx_inventory_t* owner, const std::string& tag);
    ~vx_gurdek_connection_t() override;

    // Asks the monitor link for the service's socket path.
    void request_socket();
    // SCAN and MULTISCAN: failures up to the first detection, and that one.
    void scan(unsigned int job_id, const boost::asio::const_buffer& path, vx_scan_callback_t callback);
    // CONTSCAN: every failure and every detection.
    void contscan(unsigned int job_id, const boost::asio::const_buffer& path, vx_scan_callback_t callback);
    void stop();

    // Link and service failures; the peer ends on them.
    vx_signal_t<void(const boost::system::error_code&)> error_signal;
    // A write completed and congested() no longer holds.
    vx_signal_t<void()> backlog_drained;
    // The work queued towards the service is over its bound: what waits to
    // be sent, with the paths of the held jobs (a service that never opens
    // the proxy or never answers leaves them all held).
    bool congested() const { return send_backlog() + job_bytes > max_send_backlog; }

    void on_message(google::protobuf::io::ZeroCopyInputStream& in) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<link_t> shared_link() override;
    void on_send_done() override;

    // The socket-path answer of the monitor link.
    void handle_get_gurdek_socket(kz::ErrorCode code, const std::string& socket_path);

private:
    vx_gurdek_connection_t(vx_inventory_t* owner, const std::string& tag);

    void handle_open_proxy_response(const gk::ServerMessage& message);
    void handle_proxy_scan_response(const gk::ServerMessage& message);
    void handle_proxy_alarm(const gk::ServerMessage& message);
    void handle_scan_response_first(uint32_t job_id, bool finished, const gk::ServerMessage& message);
    void handle_scan_response_all(uint32_t job_id, bool finished, const gk::ServerMessage& message);

    void add_job(unsigned int job_id, int mode, const boost::asio::const_buffer& path, vx_scan_callback_t callback);
    void start_pending_jobs();
    void start_job(uint32_t job_id, const std::string& path);
    void fail_job(uint32_t job_id, const std::string& path, const boost::system::error_code& ec);
    void remove_job(uint32_t job_id);
    // Calls the job's callback; false when the link was stopped meanwhile.
    bool pass(uint32_t job_id, const kz::ScanReport& report);
    // A report for the job's path: clean, or with the response's error.
    kz::ScanReport job_report(uint32_t job_id, const kz::Error* error = nullptr) const;
    // Passes a report with an error (as received) or with a detection (and
    // marks the job reported); false for a clean report.
    bool pass_failed_or_infected(uint32_t job_id, const kz::ScanReport& report, bool& alive);

    // Appends the regular files below `dir`; `walk` holds the device and
    // inode of every directory on the current path, against link cycles.
    // Returns the first error of `dir` itself (opening or listing it, or
    // reading an entry's status); those of subdirectories are only logged.
    boost::system::error_code collect_files(const std::string& dir, std::vector<std::string>& files,
                                            std::vector<std::pair<uint64_t, uint64_t>>& walk);

    bool report_has_error(const kz::ScanReport& report) const;
    bool report_has_virus(const kz::ScanReport& report) const;

    vx_inventory_t* owner;
    std::string tag;
    bool stopping = false;
    bool proxy_open = false;
    uint32_t next_serial = 0;
    gk::ProxyOptions proxy_options;
    std::map<uint32_t, job_t> jobs;
    request_index_t requests;
    std::set<uint32_t> reported;
    // Bytes of the paths in `jobs`.
    std::size_t job_bytes = 0;
};
