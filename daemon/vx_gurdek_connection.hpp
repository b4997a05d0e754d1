#pragma once
// One client peer's link to the file-checking service. A job is a path: a
// directory is walked here and every regular file below it goes out as one
// PROXY_SCAN_REQUEST; the responses are matched back by serial and the job's
// mode decides which reports reach its callback.
//
// The walk shares the event loop: it runs in slices of the loop's one walk
// budget (vx_walk_scheduler_t), shared in turn with every other link that
// walks, sends each file's request as it finds it and keeps at most
// max_outstanding requests of the link unanswered, whatever its jobs. Walks
// of one link run one after another, in the order the jobs started, so the
// service sees the requests in the order of a walk that ran to its end at
// once. Every start and every step of a walk runs in a slice, whoever asked
// for it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/vx_directory_walk.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_scan_callback.hpp"
#include "daemon/vx_service_connector.hpp"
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

    // Requests of the link that may wait for their answers at once: a
    // service that stalls holds this much of the link's work, no more.
    static const uint32_t max_outstanding = 1024;
    // Walks held at max_outstanding go on once this many are left: the
    // requests then leave in batches, not one write per answer. They go on
    // too once the answers pause above that: a service that answers in
    // batches may wait for the requests that fill its next one.
    static const uint32_t resume_outstanding = max_outstanding - 128;

    struct job_t {
        vx_scan_callback_t callback;
        int mode;
        std::string path;
        // Requests sent and not answered yet.
        uint32_t outstanding = 0;
        // Set once a start has taken it: a job is started once, whatever
        // the service answers again.
        bool started = false;
        // Set once the walk has sent its last request (or was cut short).
        bool walked = false;
        // Left by the last response: the job's end passes a clean report
        // for its path, unless the job was reported.
        bool clean_due = false;
        // The walk left entries unseen (a shortage of the daemon's own, a
        // path past the limit, a directory that changed while the walk
        // waited): the job's end passes this error for its path instead of
        // a clean report.
        boost::system::error_code walk_error;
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
    // be sent, with what the held jobs and their unanswered requests cost
    // (a service that never opens the proxy or never answers leaves them
    // all held).
    bool congested() const { return send_backlog() + held_bytes > max_send_backlog; }
    // While held, no walk goes on and no job starts: the client is not
    // reading the replies they would add to.
    void hold_walks(bool held);

    // The first serial from `from` on that no unanswered request holds:
    // past the wrap, a serial still waiting for its answer is not given
    // again.
    static uint32_t free_serial(uint32_t from, const request_index_t& requests);

    // What a held job costs beside its path, and an unanswered request: the
    // map and index nodes, the callback's state, the walk queue's entry and
    // the allocator's headers (the daemon grew by 177 bytes a held job of a
    // one-byte path, and by 83 more for each unanswered request).
    static const std::size_t held_job_cost = 192;
    static const std::size_t held_request_cost = 96;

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
    // The report rules of each mode; they leave clean_due for the end.
    bool handle_scan_response_first(uint32_t job_id, job_t& job, const gk::ServerMessage& message);
    bool handle_scan_response_all(uint32_t job_id, job_t& job, const gk::ServerMessage& message);
    void handle_connect(const boost::system::error_code& ec, const std::string& socket_path);

    // A started job waiting for its walk: its one file, or its top
    // directory.
    struct walk_start_t {
        uint32_t job_id;
        bool directory;
    };

    // The walk in progress; it lives between slices. It keeps its job's id,
    // never the job: an answer, a callback or a stop may end the job
    // between two steps.
    struct walk_t {
        uint32_t job_id;
        vx_directory_walk_t tree;
        bool collected = false;
        // A slice ended since its last step: the tree may have changed.
        bool waited = false;
        walk_t(uint32_t job_id, const std::string& top) : job_id(job_id), tree(top) {}
    };

    void add_job(unsigned int job_id, int mode, const boost::asio::const_buffer& path, vx_scan_callback_t callback);
    // Starts the next job held for the proxy, in ascending id.
    void start_held_job();
    bool starts_pending() const { return proxy_open && unstarted != 0; }
    void start_job(uint32_t job_id, job_t& job);
    void fail_job(uint32_t job_id, const std::string& path, const boost::system::error_code& ec);
    void remove_job(uint32_t job_id);
    // The end of a job whose walk is done and whose requests are all
    // answered: the clean report if one is due, then removal. False when
    // the link was stopped meanwhile.
    bool finish_if_done(uint32_t job_id);

    // Walks until the turn's deadline, the link's window is full, walks
    // are held, or nothing is left to start or walk. Starting a job, and
    // beginning and ending a walk, count toward the budget like an entry.
    void walk_slice(std::chrono::steady_clock::time_point deadline);
    void handle_walk_slice(std::chrono::steady_clock::time_point deadline);
    void post_walk_slice();
    // Posts a slice when there is work the window and the hold let go on.
    void resume_walk();
    bool work_waits() const;
    // Armed by an answer while the window is full, one at a time.
    void arm_window_timer(std::chrono::steady_clock::time_point when);
    void handle_window_timer(const boost::system::error_code& ec);
    void begin_walk(const walk_start_t& start);
    // Ends the walk in progress; a walk that sent nothing ends its job
    // with the top directory's error, or clean.
    void end_walk();
    // Ends the walk of a SCAN job (JOB_MODE_FIRST) just reported.
    void end_decided_walk(uint32_t job_id);
    // False when the send failed: the link has then reported its error,
    // which may have stopped it.
    bool send_request(uint32_t job_id, job_t& job, const std::string& file);
    // Gives back what a job or a request cost; the link may no longer be
    // congested.
    void release_held(std::size_t cost);
    // Calls the job's callback; false when the link was stopped meanwhile.
    bool pass(uint32_t job_id, const kz::ScanReport& report);
    // A report for the job's path: clean, or with the response's error.
    kz::ScanReport job_report(uint32_t job_id, const kz::Error* error = nullptr) const;
    // Passes a report with an error (as received) or with a detection (and
    // marks the job reported); false for a clean report.
    bool pass_failed_or_infected(uint32_t job_id, const kz::ScanReport& report, bool& alive);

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
    // What the held jobs and their unanswered requests cost.
    std::size_t held_bytes = 0;
    // Jobs added and not started yet; once the proxy is open they wait for
    // start_held_job(), which looks from start_cursor on.
    std::size_t unstarted = 0;
    uint32_t start_cursor = 0;
    vx_service_connector_t connector;
    // The socket request waiting for its answer, taken back by stop().
    vx_pelind_tie_t::ticket_t socket_request = 0;
    // Started jobs whose walk waits for the one in progress, in start order.
    std::deque<walk_start_t> walk_queue;
    std::unique_ptr<walk_t> walk;
    // A slice waits in the loop's walk scheduler.
    bool slice_posted = false;
    bool in_slice = false;
    // max_outstanding requests went out unanswered; set until only
    // resume_outstanding are left, whatever holds or releases the walks
    // meanwhile.
    bool window_full = false;
    bool walks_held = false;
    boost::asio::steady_timer window_timer;
    bool window_timer_armed = false;
    // The last answer that came while the window was full.
    std::chrono::steady_clock::time_point last_answer;
    // A send failed: the link is ended, nothing more goes out.
    bool send_failed = false;
    // Reused for every request: no allocation per file once warm.
    gk::ClientMessage request_message;
};
