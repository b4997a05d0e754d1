#include "daemon/vx_gurdek_connection.hpp"

#include <cerrno>
#include <chrono>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_walk_scheduler.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "application.pb.h"
#include "scan_report.pb.h"

#define VX_GURDEK_LOG(LEVEL, STREAM_EXPR) \
    QX_LOG(LEVEL, "vx_gurdek_connection_t(" << static_cast<const void*>(this) << "): " << STREAM_EXPR)

namespace {

std::string service_name()
{
    return qx_enum_text(kz::APP_GURDEK);
}

// A full window whose answers pause this long above the resume level opens.
const std::chrono::milliseconds window_wait(10);

} // namespace

std::shared_ptr<vx_gurdek_connection_t> vx_gurdek_connection_t::create(vx_inventory_t* owner,
                                                                       const std::string& tag)
{
    return std::shared_ptr<vx_gurdek_connection_t>(new vx_gurdek_connection_t(owner, tag));
}

vx_gurdek_connection_t::vx_gurdek_connection_t(vx_inventory_t* owner, const std::string& tag)
    : owner(owner), tag(tag), connector(owner->get_io_service()), window_timer(owner->get_io_service())
{
    max_message_size = 0x4000000;
    request_message.set_tag(gk::ClientMessage::PROXY_SCAN_REQUEST);
    const vx_config_t* config = owner->get_config();
    proxy_options.set_scan_timeout_ms(config->scan_timeout(tag));
    proxy_options.set_heuristic_analysis(config->heuristic_analysis(tag));
    proxy_options.set_packer_max_level(config->packer_max_level(tag));
    proxy_options.set_archive_max_level(config->archive_max_level(tag));
    proxy_options.set_mail_max_level(config->mail_max_level(tag));
    proxy_options.set_container_max_level(config->container_max_level(tag));
    proxy_options.set_max_compression_ratio(config->max_compression_ratio(tag));
    VX_GURDEK_LOG(qx_log_t::debug, "created");
}

vx_gurdek_connection_t::~vx_gurdek_connection_t()
{
    VX_GURDEK_LOG(qx_log_t::debug, "destroyed");
}

std::shared_ptr<vx_gurdek_connection_t::link_t> vx_gurdek_connection_t::shared_link()
{
    return std::shared_ptr<vx_gurdek_connection_t>(weak_from_this());
}

void vx_gurdek_connection_t::request_socket()
{
    // The waiter keeps the link weakly: it must not keep a link alive whose
    // client has gone.
    std::weak_ptr<vx_gurdek_connection_t> weak(weak_from_this());
    socket_request =
        owner->get_pelind_tie()->request_gurdek_socket([weak](kz::ErrorCode code, const std::string& path) {
            if (std::shared_ptr<vx_gurdek_connection_t> self = weak.lock())
                self->handle_get_gurdek_socket(code, path);
        });
    QX_LOG_DEBUG("requesting " << service_name() << " socket");
}

void vx_gurdek_connection_t::handle_get_gurdek_socket(kz::ErrorCode code, const std::string& socket_path)
{
    socket_request = 0;
    if (code != kz::EC_OK) {
        QX_LOG_ERROR(service_name() << " is not available: " << qx_enum_text(code));
        on_error(kz::make_error_code(code));
        return;
    }
    // A link connects once.
    if (stopping || socket || connector.connecting())
        return;
    // A service that cannot be reached fails this client only, never the
    // whole daemon; one that does not accept yet keeps this client waiting,
    // not the loop.
    std::shared_ptr<vx_gurdek_connection_t> self(weak_from_this());
    try {
        connector.start(socket_path, [self, socket_path](const boost::system::error_code& ec) {
            self->handle_connect(ec, socket_path);
        });
    } catch (const boost::system::system_error& e) {
        QX_LOG_ERROR(service_name() << " is not available: " << qx_exception_text(e));
        on_error(e.code());
    }
}

void vx_gurdek_connection_t::handle_connect(const boost::system::error_code& ec, const std::string& socket_path)
{
    if (stopping)
        return;
    if (ec) {
        // The text a blocking connect throws.
        const boost::system::system_error failure(ec, "connect");
        QX_LOG_ERROR(service_name() << " is not available: " << qx_exception_text(failure));
        on_error(ec);
        return;
    }
    QX_LOG_DEBUG("Connection to " << service_name() << " established: " << socket_path);
    socket = connector.socket();
    start_read();
    gk::ClientMessage message;
    message.set_tag(gk::ClientMessage::OPEN_PROXY_REQUEST);
    message.set_origin(kz::APP_VEXAD);
    message.set_pid(static_cast<uint32_t>(::getpid()));
    *message.mutable_proxy_options() = proxy_options;
    async_send_message(message);
    VX_GURDEK_LOG(qx_log_t::debug, "OPEN_PROXY_REQUEST sent");
}

void vx_gurdek_connection_t::scan(unsigned int job_id, const boost::asio::const_buffer& path,
                                  vx_scan_callback_t callback)
{
    add_job(job_id, JOB_MODE_FIRST, path, std::move(callback));
}

void vx_gurdek_connection_t::contscan(unsigned int job_id, const boost::asio::const_buffer& path,
                                      vx_scan_callback_t callback)
{
    add_job(job_id, JOB_MODE_ALL, path, std::move(callback));
}

void vx_gurdek_connection_t::add_job(unsigned int job_id, int mode, const boost::asio::const_buffer& path,
                                     vx_scan_callback_t callback)
{
    std::string text(static_cast<const char*>(path.data()), path.size());
    // A second job under a held id would share that job's requests and end
    // it early; the held job keeps running and the new one is not started.
    job_t fresh;
    fresh.callback = std::move(callback);
    fresh.mode = mode;
    fresh.path = text;
    auto added = jobs.emplace(job_id, std::move(fresh));
    if (!added.second) {
        VX_GURDEK_LOG(qx_log_t::debug, "job " << job_id << " is already held");
        return;
    }
    held_bytes += held_job_cost + text.size();
    // Started from a slice, in ascending id behind the jobs still waiting:
    // a command never walks inline, so commands read in one turn share one
    // budget.
    ++unstarted;
    resume_walk();
}

void vx_gurdek_connection_t::start_held_job()
{
    auto job = jobs.lower_bound(start_cursor);
    while (job != jobs.end() && job->second.started)
        ++job;
    if (job == jobs.end()) {
        // Ids wrapped: the job waiting is below the cursor.
        start_cursor = 0;
        return;
    }
    start_cursor = job->first + 1;
    start_job(job->first, job->second);
}

void vx_gurdek_connection_t::start_job(uint32_t job_id, job_t& job)
{
    job.started = true;
    --unstarted;
    // No file name holds a NUL byte: the system calls would see only the
    // part before it, and another object than the one named would be
    // walked or scanned.
    if (job.path.find('\0') != std::string::npos) {
        fail_job(job_id, job.path,
                 boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
        return;
    }
    struct stat st;
    if (::stat(job.path.c_str(), &st) != 0) {
        fail_job(job_id, job.path, boost::system::error_code(errno, boost::system::system_category()));
        return;
    }
    // Whatever is not a directory is the job's one file (a FIFO or device
    // too: only the walk skips such types).
    walk_queue.push_back(walk_start_t{job_id, S_ISDIR(st.st_mode)});
}

void vx_gurdek_connection_t::arm_window_timer(std::chrono::steady_clock::time_point when)
{
    if (window_timer_armed)
        return;
    window_timer_armed = true;
    window_timer.expires_at(when);
    std::shared_ptr<vx_gurdek_connection_t> self(weak_from_this());
    window_timer.async_wait([self](const boost::system::error_code& ec) { self->handle_window_timer(ec); });
}

void vx_gurdek_connection_t::handle_window_timer(const boost::system::error_code& ec)
{
    window_timer_armed = false;
    if (ec == boost::asio::error::operation_aborted || stopping)
        return;
    if (!window_full || requests.size() >= max_outstanding)
        return;
    // Answers came meanwhile: the pause is counted from the last one, with
    // one wake at a time rather than a new wait for each answer.
    const auto quiet = last_answer + window_wait;
    if (std::chrono::steady_clock::now() < quiet) {
        arm_window_timer(quiet);
        return;
    }
    // The answers paused above resume_outstanding: a service that answers
    // in batches may wait for the requests that fill its next one.
    window_full = false;
    resume_walk();
}

bool vx_gurdek_connection_t::work_waits() const
{
    if (window_full || send_failed)
        return false;
    return walk || !walk_queue.empty() || starts_pending();
}

void vx_gurdek_connection_t::resume_walk()
{
    if (in_slice || slice_posted || stopping || walks_held)
        return;
    if (work_waits())
        post_walk_slice();
}

void vx_gurdek_connection_t::hold_walks(bool held)
{
    if (walks_held == held)
        return;
    walks_held = held;
    // Posted: the call comes from inside the client's write handling.
    if (!held)
        resume_walk();
}

void vx_gurdek_connection_t::post_walk_slice()
{
    if (slice_posted || stopping)
        return;
    slice_posted = true;
    // Held weakly: a client that goes while its slice waits is not kept.
    std::weak_ptr<vx_gurdek_connection_t> weak(weak_from_this());
    owner->get_walk_scheduler()->schedule([weak](std::chrono::steady_clock::time_point deadline) {
        if (std::shared_ptr<vx_gurdek_connection_t> self = weak.lock())
            self->handle_walk_slice(deadline);
    });
}

void vx_gurdek_connection_t::handle_walk_slice(std::chrono::steady_clock::time_point deadline)
{
    slice_posted = false;
    // After stop() the slice holds the link only until it returns.
    if (stopping)
        return;
    walk_slice(deadline);
}

void vx_gurdek_connection_t::walk_slice(std::chrono::steady_clock::time_point deadline)
{
    struct slice_guard_t {
        vx_gurdek_connection_t& link;
        explicit slice_guard_t(vx_gurdek_connection_t& link) : link(link) { link.in_slice = true; }
        ~slice_guard_t()
        {
            link.in_slice = false;
            // Whatever ends the slice, the walk waits now.
            if (link.walk)
                link.walk->waited = true;
        }
    } guard(*this);
    // Callbacks run inside (a job's end), and may stop the link or end any
    // job: the walking job is looked up anew at every step.
    while (!stopping && !walks_held && !send_failed) {
        // Resumed by the answers, or by their pause (window_timer).
        if (window_full)
            return;
        // Read at every step: one step deep in a tree costs a walk down
        // its whole path, some 100 us at 2,000 levels.
        if (std::chrono::steady_clock::now() >= deadline) {
            post_walk_slice();
            return;
        }
        if (!walk) {
            if (!walk_queue.empty()) {
                const walk_start_t start = walk_queue.front();
                walk_queue.pop_front();
                begin_walk(start);
            } else if (starts_pending()) {
                start_held_job();
            } else {
                return;
            }
            continue;
        }
        auto job = jobs.find(walk->job_id);
        if (job == jobs.end()) {
            walk.reset();
            continue;
        }
        if (walk->waited) {
            // The tree may have changed while the walk waited: the levels
            // it holds open must still be where their paths say.
            walk->waited = false;
            walk->tree.resume();
        }
        switch (walk->tree.step()) {
        case vx_directory_walk_t::STEP_FILE:
            if (!send_request(walk->job_id, job->second, walk->tree.file()))
                return;
            walk->collected = true;
            break;
        case vx_directory_walk_t::STEP_END:
            end_walk();
            break;
        case vx_directory_walk_t::STEP_NONE:
            break;
        }
    }
}

void vx_gurdek_connection_t::begin_walk(const walk_start_t& start)
{
    auto job = jobs.find(start.job_id);
    if (job == jobs.end())
        return;
    if (!start.directory) {
        // The job's one file: sent, and walked.
        if (!send_request(start.job_id, job->second, job->second.path))
            return;
        job->second.walked = true;
        finish_if_done(start.job_id);
        return;
    }
    walk.reset(new walk_t(start.job_id, job->second.path));
}

uint32_t vx_gurdek_connection_t::free_serial(uint32_t from, const request_index_t& requests)
{
    // The window keeps the index small: the search ends soon.
    const auto& by_serial = requests.get<by_serial_t>();
    while (by_serial.count(from) != 0)
        ++from;
    return from;
}

bool vx_gurdek_connection_t::send_request(uint32_t job_id, job_t& job, const std::string& file)
{
    next_serial = free_serial(next_serial, requests);
    request_message.set_serial(next_serial);
    request_message.set_path(file);
    try {
        async_send_message(request_message);
    } catch (const boost::system::system_error& e) {
        // A frame too long or a queue past its limit ends this link, as a
        // failed write does; the loop and the other clients go on.
        send_failed = true;
        QX_LOG_ERROR(service_name() << " request failed: " << qx_exception_text(e));
        on_error(e.code());
        return false;
    }
    requests.insert(request_t{job_id, next_serial});
    ++job.outstanding;
    held_bytes += held_request_cost;
    if (requests.size() >= max_outstanding)
        window_full = true;
    ++next_serial;
    return true;
}

void vx_gurdek_connection_t::end_walk()
{
    const uint32_t job_id = walk->job_id;
    const bool collected = walk->collected;
    // A file the walk could not reach (a shortage, a path past the
    // system's limit, a level that changed while the walk waited) denies
    // the job a clean verdict.
    const boost::system::error_code walk_error =
        walk->tree.shortage() ? walk->tree.shortage() : walk->tree.unreached();
    const boost::system::error_code top_error = walk->tree.top_error();
    walk.reset();
    auto job = jobs.find(job_id);
    if (job == jobs.end())
        return;
    job->second.walked = true;
    job->second.walk_error = walk_error;
    if (!collected) {
        // A top directory that cannot be opened, or whose entries cannot be
        // read, is a failure when nothing was sent, not a clean job.
        const std::string path = job->second.path;
        fail_job(job_id, path, walk_error ? walk_error : top_error);
        return;
    }
    finish_if_done(job_id);
}

void vx_gurdek_connection_t::end_decided_walk(uint32_t job_id)
{
    // A scan's verdict is decided: the rest of its tree is not walked.
    if (!walk || walk->job_id != job_id)
        return;
    auto job = jobs.find(job_id);
    if (job == jobs.end() || job->second.mode != JOB_MODE_FIRST)
        return;
    job->second.walked = true;
    walk.reset();
}

bool vx_gurdek_connection_t::finish_if_done(uint32_t job_id)
{
    auto job = jobs.find(job_id);
    if (job == jobs.end() || !job->second.walked || job->second.outstanding != 0)
        return !stopping;
    const bool reported_already = reported.count(job_id) != 0;
    if (job->second.walk_error) {
        // The tree was not seen whole: no clean report, whatever was
        // answered; a SCAN whose detection was passed on says no more.
        if (job->second.mode == JOB_MODE_ALL || !reported_already) {
            kz::ScanReport report = job_report(job_id);
            report.set_error(qx_scan_error_of(job->second.walk_error));
            if (!pass(job_id, report))
                return false;
        }
    } else if (job->second.clean_due && !reported_already && !pass(job_id, job_report(job_id))) {
        return false;
    }
    remove_job(job_id);
    return !stopping;
}

void vx_gurdek_connection_t::fail_job(uint32_t job_id, const std::string& path, const boost::system::error_code& ec)
{
    kz::ScanReport report;
    report.set_object(path);
    if (ec)
        report.set_error(qx_scan_error_of(ec));
    auto job = jobs.find(job_id);
    if (job != jobs.end()) {
        std::shared_ptr<vx_gurdek_connection_t> self(weak_from_this());
        vx_scan_callback_t callback = job->second.callback;
        // Never called from inside scan() or contscan(), and never after stop().
        boost::asio::post(owner->get_io_service(), [self, callback, job_id, report]() {
            if (!self->stopping && callback)
                callback(job_id, report);
        });
    }
    remove_job(job_id);
}

void vx_gurdek_connection_t::remove_job(uint32_t job_id)
{
    VX_GURDEK_LOG(qx_log_t::debug, "removing job: " << job_id);
    reported.erase(job_id);
    auto job = jobs.find(job_id);
    if (job == jobs.end())
        return;
    const std::size_t cost = held_job_cost + job->second.path.size();
    jobs.erase(job);
    release_held(cost);
}

void vx_gurdek_connection_t::release_held(std::size_t cost)
{
    const bool was_congested = congested();
    held_bytes -= cost;
    if (was_congested && !congested())
        backlog_drained();
}

bool vx_gurdek_connection_t::pass(uint32_t job_id, const kz::ScanReport& report)
{
    auto job = jobs.find(job_id);
    if (job == jobs.end() || stopping)
        return false;
    // A copy: the callback may stop this link, which clears the jobs.
    vx_scan_callback_t callback = job->second.callback;
    if (callback)
        callback(job_id, report);
    return !stopping;
}

kz::ScanReport vx_gurdek_connection_t::job_report(uint32_t job_id, const kz::Error* error) const
{
    kz::ScanReport report;
    auto job = jobs.find(job_id);
    if (job != jobs.end())
        report.set_object(job->second.path);
    if (error)
        report.set_error(qx_scan_error_of(kz::make_error_code(error->code())));
    return report;
}

bool vx_gurdek_connection_t::pass_failed_or_infected(uint32_t job_id, const kz::ScanReport& report, bool& alive)
{
    if (report_has_error(report)) {
        alive = pass(job_id, report);
        return true;
    }
    if (report_has_virus(report)) {
        reported.insert(job_id);
        end_decided_walk(job_id);
        alive = pass(job_id, report);
        return true;
    }
    return false;
}

void vx_gurdek_connection_t::on_message(google::protobuf::io::ZeroCopyInputStream& in)
{
    gk::ServerMessage message;
    if (!message.ParseFromZeroCopyStream(&in))
        throw boost::system::system_error(kz::make_error_code(kz::EC_BAD_MESSAGE_FORMAT));
    switch (message.tag()) {
    case gk::ServerMessage::OPEN_PROXY_RESPONSE:
        handle_open_proxy_response(message);
        break;
    case gk::ServerMessage::PROXY_SCAN_RESPONSE:
        handle_proxy_scan_response(message);
        break;
    case gk::ServerMessage::PROXY_ALARM:
        handle_proxy_alarm(message);
        break;
    default:
        VX_GURDEK_LOG(qx_log_t::debug, "ignoring unexpected message: " << qx_enum_text(message.tag()));
        break;
    }
}

void vx_gurdek_connection_t::on_error(const boost::system::error_code& ec)
{
    error_signal(ec);
}

void vx_gurdek_connection_t::handle_open_proxy_response(const gk::ServerMessage& message)
{
    if (message.has_error()) {
        QX_LOG_ERROR("Failed to open " << service_name() << "proxy: " << qx_enum_text(message.error().code()));
        on_error(kz::make_error_code(message.error().code()));
        return;
    }
    VX_GURDEK_LOG(qx_log_t::debug, "OPEN_PROXY_RESPONSE received");
    proxy_open = true;
    // Only jobs not started yet: a service that answers again must not
    // have a job walked twice. They start in slices, in ascending id.
    resume_walk();
}

void vx_gurdek_connection_t::handle_proxy_alarm(const gk::ServerMessage& message)
{
    error_signal(kz::make_error_code(message.error().code()));
}

void vx_gurdek_connection_t::handle_proxy_scan_response(const gk::ServerMessage& message)
{
    auto& by_serial = requests.get<by_serial_t>();
    auto request = by_serial.find(message.serial());
    if (request == by_serial.end()) {
        VX_GURDEK_LOG(qx_log_t::debug, "dropping PROXY_SCAN_RESPONSE for unknown serial " << message.serial());
        return;
    }
    const uint32_t job_id = request->job_id;
    by_serial.erase(request);
    release_held(held_request_cost);
    if (window_full) {
        if (requests.size() <= resume_outstanding) {
            window_full = false;
        } else {
            last_answer = std::chrono::steady_clock::now();
            arm_window_timer(last_answer + window_wait);
        }
    }
    auto found = jobs.find(job_id);
    if (found == jobs.end()) {
        VX_GURDEK_LOG(qx_log_t::debug, "dropping PROXY_SCAN_RESPONSE for job " << job_id << ": not held");
        resume_walk();
        return;
    }
    job_t& job = found->second;
    --job.outstanding;
    const bool alive = job.mode == JOB_MODE_FIRST ? handle_scan_response_first(job_id, job, message)
                                                  : handle_scan_response_all(job_id, job, message);
    // The callback may have started a job whose start walked on, and
    // ended this one: from here on the job is found by its id.
    if (alive && finish_if_done(job_id))
        resume_walk();
}

bool vx_gurdek_connection_t::handle_scan_response_first(uint32_t job_id, job_t& job, const gk::ServerMessage& message)
{
    const kz::ScanReport& report = message.scan_report();
    bool alive = true;
    job.clean_due = false;
    if (reported.count(job_id)) {
        // The detection was passed on already; the rest is dropped.
    } else if (message.has_error()) {
        alive = pass(job_id, job_report(job_id, &message.error()));
    } else if (!pass_failed_or_infected(job_id, report, alive)) {
        job.clean_due = true;
    }
    return alive;
}

bool vx_gurdek_connection_t::handle_scan_response_all(uint32_t job_id, job_t& job, const gk::ServerMessage& message)
{
    const kz::ScanReport& report = message.scan_report();
    bool alive = true;
    job.clean_due = false;
    if (message.has_error()) {
        // Should it be the last, the path gets an error line, then an OK line.
        job.clean_due = true;
        alive = pass(job_id, job_report(job_id, &message.error()));
    } else if (!pass_failed_or_infected(job_id, report, alive)) {
        job.clean_due = true;
    }
    return alive;
}

bool vx_gurdek_connection_t::report_has_error(const kz::ScanReport& report) const
{
    if (report.has_error())
        return true;
    for (const kz::ScanReport& item : report.item())
        if (report_has_error(item))
            return true;
    return false;
}

bool vx_gurdek_connection_t::report_has_virus(const kz::ScanReport& report) const
{
    // A detection of a type the endpoint does not report is no detection
    // here: else it would end a SCAN with OK and drop later infections.
    const vx_config_t* config = owner->get_config();
    for (const kz::Virus& virus : report.virus())
        if (config->detects(tag, virus.type()))
            return true;
    for (const kz::ScanReport& item : report.item())
        if (report_has_virus(item))
            return true;
    return false;
}

void vx_gurdek_connection_t::stop()
{
    if (stopping)
        return;
    stopping = true;
    if (socket_request != 0) {
        owner->get_pelind_tie()->cancel_gurdek_request(socket_request);
        socket_request = 0;
    }
    VX_GURDEK_LOG(qx_log_t::debug, "stopping...");
    connector.cancel();
    if (socket && socket->is_open())
        socket->close();
    // The walk ends here: its directories close, and a posted slice finds
    // the link stopped.
    walk.reset();
    walk_queue.clear();
    window_full = false;
    window_timer.cancel();
    unstarted = 0;
    jobs.clear();
    held_bytes = 0;
    requests.clear();
    reported.clear();
}

void vx_gurdek_connection_t::on_send_done()
{
    if (!congested())
        backlog_drained();
}
