#include "daemon/vx_gurdek_connection.hpp"

#include <algorithm>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "application.pb.h"
#include "scan_report.pb.h"

#define VX_GURDEK_LOG(LEVEL, STREAM_EXPR) \
    QX_LOG(LEVEL, "vx_gurdek_connection_t(" << static_cast<const void*>(this) << "): " << STREAM_EXPR)

namespace fs = boost::filesystem;

namespace {

std::string service_name()
{
    return qx_enum_text(kz::APP_GURDEK);
}

// A path as the log shows it: in double quotes, with '&' before every '"'
// and '&' inside.
std::string quoted(const std::string& path)
{
    std::string text = "\"";
    for (char c : path) {
        if (c == '"' || c == '&')
            text += '&';
        text += c;
    }
    return text + "\"";
}

std::string join(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

} // namespace

std::shared_ptr<vx_gurdek_connection_t> vx_gurdek_connection_t::create(vx_inventory_t* owner,
                                                                       const std::string& tag)
{
    return std::shared_ptr<vx_gurdek_connection_t>(new vx_gurdek_connection_t(owner, tag));
}

vx_gurdek_connection_t::vx_gurdek_connection_t(vx_inventory_t* owner, const std::string& tag)
    : owner(owner), tag(tag)
{
    max_message_size = 0x4000000;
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
    std::shared_ptr<vx_gurdek_connection_t> self(weak_from_this());
    owner->get_pelind_tie()->request_gurdek_socket(
        [self](kz::ErrorCode code, const std::string& path) { self->handle_get_gurdek_socket(code, path); });
    QX_LOG_DEBUG("requesting " << service_name() << " socket");
}

void vx_gurdek_connection_t::handle_get_gurdek_socket(kz::ErrorCode code, const std::string& socket_path)
{
    if (code != kz::EC_OK) {
        QX_LOG_ERROR(service_name() << " is not available: " << qx_enum_text(code));
        on_error(kz::make_error_code(code));
        return;
    }
    if (stopping)
        return;
    // A service that cannot be reached fails this client only, never the
    // whole daemon.
    std::shared_ptr<socket_t> connected;
    try {
        connected = std::make_shared<socket_t>(owner->get_io_service());
        connected->connect(boost::asio::local::stream_protocol::endpoint(socket_path));
    } catch (const boost::system::system_error& e) {
        QX_LOG_ERROR(service_name() << " is not available: " << qx_exception_text(e));
        on_error(e.code());
        return;
    }
    QX_LOG_DEBUG("Connection to " << service_name() << " established: " << socket_path);
    socket = connected;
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
    if (!jobs.emplace(job_id, job_t{std::move(callback), mode, text}).second) {
        VX_GURDEK_LOG(qx_log_t::debug, "job " << job_id << " is already held");
        return;
    }
    job_bytes += text.size();
    if (proxy_open)
        start_job(job_id, text);
}

void vx_gurdek_connection_t::start_pending_jobs()
{
    std::vector<std::pair<uint32_t, std::string>> held;
    for (const auto& job : jobs)
        held.emplace_back(job.first, job.second.path);
    for (const auto& job : held)
        start_job(job.first, job.second);
}

void vx_gurdek_connection_t::start_job(uint32_t job_id, const std::string& path)
{
    // No file name holds a NUL byte: the system calls would see only the
    // part before it, and another object than the one named would be
    // walked or scanned.
    if (path.find('\0') != std::string::npos) {
        fail_job(job_id, path, boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
        return;
    }
    boost::system::error_code ec;
    fs::file_status status = fs::status(fs::path(path), ec);
    std::vector<std::string> files;
    if (fs::is_directory(status)) {
        std::vector<std::pair<uint64_t, uint64_t>> walk;
        boost::system::error_code open_error = collect_files(path, files, walk);
        // A top directory that cannot be opened, or whose entries cannot be
        // read, is a failure when nothing was collected, not a clean job.
        if (files.empty()) {
            fail_job(job_id, path, open_error);
            return;
        }
    } else if (ec) {
        fail_job(job_id, path, ec);
        return;
    } else {
        files.push_back(path);
    }
    for (const std::string& file : files) {
        gk::ClientMessage message;
        message.set_tag(gk::ClientMessage::PROXY_SCAN_REQUEST);
        message.set_serial(next_serial);
        message.set_path(file);
        async_send_message(message);
        requests.insert(request_t{job_id, next_serial});
        ++next_serial;
    }
}

boost::system::error_code vx_gurdek_connection_t::collect_files(
    const std::string& dir, std::vector<std::string>& files, std::vector<std::pair<uint64_t, uint64_t>>& walk)
{
    struct stat st;
    bool on_walk = false;
    if (::stat(dir.c_str(), &st) == 0) {
        std::pair<uint64_t, uint64_t> id(st.st_dev, st.st_ino);
        if (std::find(walk.begin(), walk.end(), id) != walk.end()) {
            QX_LOG_DEBUG("Skipped directory cycle: " << quoted(dir));
            return boost::system::error_code();
        }
        walk.push_back(id);
        on_walk = true;
    }
    boost::system::error_code ec;
    fs::directory_iterator it(fs::path(dir), ec);
    if (ec) {
        QX_LOG_WARNING("Skipped dir: " << quoted(dir) << ": " << ec.message());
        if (on_walk)
            walk.pop_back();
        return ec;
    }
    boost::system::error_code own_error;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string entry = join(dir, it->path().filename().string());
        boost::system::error_code status_error;
        fs::file_status status = fs::status(fs::path(entry), status_error);
        if (fs::is_directory(status)) {
            collect_files(entry, files, walk);
        } else if (fs::is_regular_file(status)) {
            files.push_back(entry);
        } else if (status_error && status.type() != fs::file_not_found) {
            // Present but not readable (a directory listed, not searchable):
            // skipped like an unreadable directory, not as a non-regular file.
            QX_LOG_WARNING("Skipped file: " << quoted(entry) << ": " << status_error.message());
            if (!own_error)
                own_error = status_error;
        } else {
            QX_LOG_DEBUG("Skipped non-regular file: " << quoted(entry));
        }
    }
    if (ec) {
        QX_LOG_WARNING("Skipped dir: " << quoted(dir) << ": " << ec.message());
        if (!own_error)
            own_error = ec;
    }
    if (on_walk)
        walk.pop_back();
    return own_error;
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
    job_bytes -= job->second.path.size();
    jobs.erase(job);
    if (!congested())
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
    start_pending_jobs();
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
    auto job = jobs.find(job_id);
    if (job == jobs.end()) {
        VX_GURDEK_LOG(qx_log_t::debug, "dropping PROXY_SCAN_RESPONSE for job " << job_id << ": not held");
        return;
    }
    const bool finished = requests.get<by_job_t>().count(job_id) == 0;
    if (job->second.mode == JOB_MODE_FIRST)
        handle_scan_response_first(job_id, finished, message);
    else
        handle_scan_response_all(job_id, finished, message);
}

void vx_gurdek_connection_t::handle_scan_response_first(uint32_t job_id, bool finished,
                                                        const gk::ServerMessage& message)
{
    const kz::ScanReport& report = message.scan_report();
    bool alive = true;
    if (reported.count(job_id)) {
        // The detection was passed on already; the rest is dropped.
    } else if (message.has_error()) {
        alive = pass(job_id, job_report(job_id, &message.error()));
    } else if (!pass_failed_or_infected(job_id, report, alive) && finished) {
        alive = pass(job_id, job_report(job_id));
    }
    if (alive && finished)
        remove_job(job_id);
}

void vx_gurdek_connection_t::handle_scan_response_all(uint32_t job_id, bool finished,
                                                      const gk::ServerMessage& message)
{
    const kz::ScanReport& report = message.scan_report();
    bool alive = true;
    if (message.has_error()) {
        alive = pass(job_id, job_report(job_id, &message.error()));
        if (alive && finished && !reported.count(job_id))
            alive = pass(job_id, job_report(job_id));
    } else if (!pass_failed_or_infected(job_id, report, alive) && finished && !reported.count(job_id)) {
        alive = pass(job_id, job_report(job_id));
    }
    if (alive && finished)
        remove_job(job_id);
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
    VX_GURDEK_LOG(qx_log_t::debug, "stopping...");
    if (socket && socket->is_open())
        socket->close();
    jobs.clear();
    job_bytes = 0;
    requests.clear();
    reported.clear();
}

void vx_gurdek_connection_t::on_send_done()
{
    if (!congested())
        backlog_drained();
}
