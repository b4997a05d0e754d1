/*
 * Takes a client's jobs from registration to verdict over one socket, holding work in maps until
 * the connect completes. The path goes from request_socket through handle_get_zomrit_socket to
 * handle_connect, which sends HELLO and then replays what was held. Verdicts enter at on_message
 * and leave through the job's stored callback, after which the job is forgotten. Two limits share
 * the state: the signed credit in window, and congested(), which weighs queued bytes and held
 * jobs. Their signals run slots inside the call that emits them, so state is updated before an
 * emit.
 */
#include "daemon/vx_zomrit_connection.hpp"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "application.pb.h"
#include "scan_report.pb.h"

// STREAM_EXPR is pasted behind a <<, so it may itself be a chain of << parts. The object's address
// in the prefix tells the links of different clients apart in the log.
#define VX_ZOMRIT_LOG_DEBUG(STREAM_EXPR) \
    QX_LOG_DEBUG("vx_zomrit_connection_t(" << static_cast<const void*>(this) << "): " << STREAM_EXPR)

namespace {

std::string service_name()
{
    return qx_enum_text(kz::APP_ZOMRIT);
}

} // namespace

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr from the start, because the asynchronous paths call weak_from_this().
std::shared_ptr<vx_zomrit_connection_t> vx_zomrit_connection_t::create(vx_inventory_t* owner,
                                                                       const std::string& tag)
{
    return std::shared_ptr<vx_zomrit_connection_t>(new vx_zomrit_connection_t(owner, tag));
}

vx_zomrit_connection_t::vx_zomrit_connection_t(vx_inventory_t* owner, const std::string& tag)
    : owner(owner), tag(tag), connector(owner->get_io_service())
{
    // 64 MiB, in both directions: a longer incoming length is reported as an error, a longer
    // outgoing payload throws.
    max_message_size = 0x4000000;
    // The service's frames are small (credit, verdicts) and come in runs:
    // one receive takes them all.
    read_batch_size = read_batch_size_;
    const vx_config_t* config = owner->get_config();
    // The settings for this tag are read once, here; every SCAN_REQUEST of the link carries this
    // same copy.
    scan_options.set_scan_timeout_ms(config->scan_timeout(tag));
    scan_options.set_heuristic_analysis(config->heuristic_analysis(tag));
    scan_options.set_packer_max_level(config->packer_max_level(tag));
    scan_options.set_archive_max_level(config->archive_max_level(tag));
    scan_options.set_mail_max_level(config->mail_max_level(tag));
    scan_options.set_container_max_level(config->container_max_level(tag));
    scan_options.set_max_compression_ratio(config->max_compression_ratio(tag));
    VX_ZOMRIT_LOG_DEBUG("created");
}

vx_zomrit_connection_t::~vx_zomrit_connection_t()
{
    VX_ZOMRIT_LOG_DEBUG("destroyed");
}

// Pending reads and writes hold this pointer, so the link outlives them even when its owner lets
// go. Converting an expired weak pointer throws std::bad_weak_ptr.
std::shared_ptr<vx_zomrit_connection_t::link_t> vx_zomrit_connection_t::shared_link()
{
    return std::shared_ptr<vx_zomrit_connection_t>(weak_from_this());
}

void vx_zomrit_connection_t::on_send_done()
{
    // Producers that found the queue full wait as for credit; the credit
    // they would take may be positive all along.
    if (stream_backlog_waited && send_backlog() < max_stream_backlog) {
        // Cleared before the emit, since a slot may call acquire_window, find the queue full again
        // and set it anew. With no credit left nothing is emitted here: the later rise in
        // change_window wakes the producers.
        stream_backlog_waited = false;
        if (window > 0)
            window_replenished();
    }
    // Emitted after every completed write that leaves the link uncongested, not just on the
    // change, so slots must bear repeats.
    if (!congested())
        backlog_drained();
}

std::size_t vx_zomrit_connection_t::acquire_window(std::size_t wanted)
{
    if (send_backlog() >= max_stream_backlog) {
        stream_backlog_waited = true;
        return 0;
    }
    // Negative credit counts as none; cast directly it would become a huge size. With window 3000
    // and 4096 wanted, 3000 are granted and window drops to 0.
    const std::size_t available = window > 0 ? static_cast<std::size_t>(window) : 0;
    const std::size_t granted = std::min(wanted, available);
    // granted <= window, so this never wraps.
    window = static_cast<int32_t>(window - static_cast<int32_t>(granted));
    return granted;
}

void vx_zomrit_connection_t::release_window(std::size_t n)
{
    change_window(static_cast<uint32_t>(n), n > 0);
}

// The new credit is stored before the signal, so a slot can acquire at once. From -100, a rise of
// 150 gives 50 and wakes producers; a rise of 50 gives -50 and stays silent.
void vx_zomrit_connection_t::change_window(uint32_t delta, bool rise)
{
    const int32_t old = window;
    // Unsigned arithmetic wraps without undefined behaviour; the conversion
    // back is modulo 2^32.
    window = static_cast<int32_t>(static_cast<uint32_t>(old) + delta);
    // Only a rise wakes producers: a negative change that wraps past the
    // lowest value must not look like fresh credit.
    if (rise && old <= 0 && window >= 1)
        window_replenished();
}

void vx_zomrit_connection_t::handle_adjust_window(const zm::ServerMessage& message)
{
    // The service may also take credit away: -10 becomes 2^32 - 10, and adding that modulo 2^32
    // subtracts 10.
    const int32_t change = message.window_change();
    change_window(static_cast<uint32_t>(change), change > 0);
}

void vx_zomrit_connection_t::request_socket()
{
    // The waiter keeps the link weakly: it must not keep a link alive whose
    // client has gone.
    std::weak_ptr<vx_zomrit_connection_t> weak(weak_from_this());
    socket_request =
        owner->get_pelind_tie()->request_zomrit_socket([weak](kz::ErrorCode code, const std::string& path) {
            if (std::shared_ptr<vx_zomrit_connection_t> self = weak.lock())
                self->handle_get_zomrit_socket(code, path);
        });
    QX_LOG_DEBUG("requesting " << service_name() << " socket");
}

void vx_zomrit_connection_t::handle_get_zomrit_socket(kz::ErrorCode code, const std::string& socket_path)
{
    // The request has been answered, so stop() has no ticket left to take back.
    socket_request = 0;
    if (code != kz::EC_OK) {
        QX_LOG_ERROR(service_name() << " socket is not available: " << qx_enum_text(code));
        on_error(kz::make_error_code(code));
        return;
    }
    // A link connects once.
    if (stopped || socket || connector.connecting())
        return;
    // A service that cannot be reached fails this client only, never the
    // whole daemon; one that does not accept yet keeps this client's work
    // held, not the loop.
    std::shared_ptr<vx_zomrit_connection_t> self(weak_from_this());
    try {
        // The handler holds the link strongly because the connector is a member of it and must
        // outlive its own pending operation. The catch covers a path the endpoint rejects; a
        // failed connect arrives in handle_connect instead.
        connector.start(socket_path, [self, socket_path](const boost::system::error_code& ec) {
            self->handle_connect(ec, socket_path);
        });
    } catch (const boost::system::system_error& e) {
        QX_LOG_ERROR(service_name() << " socket is not available: " << qx_exception_text(e));
        on_error(e.code());
    }
}

void vx_zomrit_connection_t::handle_connect(const boost::system::error_code& ec, const std::string& socket_path)
{
    if (stopped)
        return;
    if (ec) {
        // The text a blocking connect throws.
        const boost::system::system_error failure(ec, "connect");
        QX_LOG_ERROR(service_name() << " socket is not available: " << qx_exception_text(failure));
        on_error(ec);
        return;
    }
    QX_LOG_DEBUG("Connection to " << service_name() << " established: " << socket_path);
    // From here connected() is true and the senders write instead of holding. HELLO must therefore
    // be queued before anything else that sends.
    socket = connector.socket();
    start_read();
    zm::ClientMessage hello;
    hello.set_tag(zm::ClientMessage::HELLO);
    hello.set_origin(kz::APP_VEXAD);
    hello.set_origin_pid(static_cast<uint32_t>(::getpid()));
    hello.set_flow_control(true);
    // This write starts with HELLO alone; the replayed frames queue behind it and keep their
    // order.
    async_send_message(hello);
    resend_pending_jobs();
}

void vx_zomrit_connection_t::resend_pending_jobs()
{
    VX_ZOMRIT_LOG_DEBUG("resending pending jobs");
    // All INITs go first, then data, then verdict requests, so the service sees each held job's
    // frames in that order.
    for (const auto& job : jobs) {
        send_job_message(zm::ClientMessage::INIT, job.first);
        VX_ZOMRIT_LOG_DEBUG("INIT for job " << job.first << " sent");
    }
    std::map<uint32_t, std::vector<char>> data;
    data.swap(pending_data);
    // Held bytes are charged to the credit now, not when they were held: 300 bytes on a window of
    // 0 leave -300, and a later adjustment of 1000 leaves 700.
    for (const auto& entry : data)
        send_data(entry.first, boost::asio::buffer(entry.second));
    std::set<uint32_t> scans;
    // Measured before the swap, because emptying pending_scans lowers what congested() adds up.
    const bool was_congested = congested();
    scans.swap(pending_scans);
    drained_if(was_congested);
    for (uint32_t job_id : scans)
        scan_job(job_id);
}

// Callers check connected() first: without a socket the base class would keep the frame in its
// queue, ahead of HELLO.
void vx_zomrit_connection_t::send_job_message(zm::ClientMessage::ClientMessageTag message_tag, uint32_t job_id)
{
    zm::ClientMessage message;
    message.set_tag(message_tag);
    message.set_job_id(job_id);
    if (message_tag == zm::ClientMessage::SCAN_REQUEST)
        *message.mutable_scan_options() = scan_options;
    async_send_message(message);
}

void vx_zomrit_connection_t::init_job(unsigned int job_id, vx_scan_callback_t callback)
{
    // Entered whether connected or not, since the replay takes its INITs from this map. For an id
    // already held, emplace keeps the first callback.
    jobs.emplace(job_id, std::move(callback));
    if (connected()) {
        send_job_message(zm::ClientMessage::INIT, job_id);
        VX_ZOMRIT_LOG_DEBUG("INIT for job " << job_id << " sent");
    }
}

void vx_zomrit_connection_t::send_data(unsigned int job_id, const boost::asio::const_buffer& bytes)
{
    if (bytes.size() == 0)
        return;
    const char* data = static_cast<const char*>(bytes.data());
    if (!connected()) {
        std::vector<char>& held = pending_data[job_id];
        held.insert(held.end(), data, data + bytes.size());
        return;
    }
    send_data_chunk(job_id, data, bytes.size());
    // Charged without a check, so the credit may go below 0: 1000 less a 4096-byte chunk is -3096.
    // A grant from acquire_window for the same bytes counts separately until it is released.
    change_window(0u - static_cast<uint32_t>(bytes.size()), false);
}

void vx_zomrit_connection_t::send_data_chunk(uint32_t job_id, const char* data, std::size_t size)
{
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    // The chunk goes from the client's bytes straight into the frame: it is
    // the highest-numbered field set, so sending it behind the serialized
    // tag and job id gives the bytes the whole message would, without first
    // copying the chunk into the message (nor into the send queue, where the
    // socket takes the frame at once).
    zm::ClientMessage head;
    head.set_tag(zm::ClientMessage::DATA_CHUNK);
    head.set_job_id(job_id);
    const uint32_t key =
        WireFormatLite::MakeTag(zm::ClientMessage::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    // Tag and job id take at most 2 + 6 bytes, the key 1, the length 10.
    unsigned char head_bytes[32];
    head.ByteSizeLong();  // caches the sizes the serialization uses
    unsigned char* out = head.SerializeWithCachedSizesToArray(head_bytes);
    out = CodedOutputStream::WriteVarint32ToArray(key, out);
    // The length is a varint, so 300 is written as the bytes AC 02 right before the data.
    out = CodedOutputStream::WriteVarint64ToArray(size, out);
    // The caller's bytes need to live just for this call: send_frame hands them to the socket or
    // copies the unsent rest into the queue.
    send_frame(head_bytes, static_cast<std::size_t>(out - head_bytes), data, size);
}

void vx_zomrit_connection_t::scan_job(unsigned int job_id)
{
    if (!connected()) {
        // A set, so repeated requests before the connect become one.
        pending_scans.insert(job_id);
        return;
    }
    send_job_message(zm::ClientMessage::SCAN_REQUEST, job_id);
    VX_ZOMRIT_LOG_DEBUG("SCAN_REQUEST for job " << job_id << " sent");
}

void vx_zomrit_connection_t::reset_job(unsigned int job_id)
{
    if (connected()) {
        send_job_message(zm::ClientMessage::RESET, job_id);
        VX_ZOMRIT_LOG_DEBUG("RESET for job " << job_id << " sent");
    }
    // The callback is dropped without being called, and a verdict already on its way is discarded
    // as not held. Before the connect no RESET is needed, as the service has not been told of the
    // job.
    remove_job(job_id);
}

void vx_zomrit_connection_t::remove_job(uint32_t job_id)
{
    VX_ZOMRIT_LOG_DEBUG("removing job: " << job_id);
    // Each held job weighs 128 bytes against a bound of 16777216. With nothing queued or pending,
    // 131073 jobs are congested and removing one reaches the bound exactly, which no longer counts
    // as congested.
    const bool was_congested = congested();
    pending_scans.erase(job_id);
    pending_data.erase(job_id);
    jobs.erase(job_id);
    drained_if(was_congested);
}

void vx_zomrit_connection_t::drained_if(bool was_congested)
{
    if (was_congested && !congested())
        backlog_drained();
}

void vx_zomrit_connection_t::on_message(google::protobuf::io::ZeroCopyInputStream& in)
{
    zm::ServerMessage message;
    // The stream ends with this one payload, so the parse must use it up. A failure is thrown out
    // of the read handler rather than passed to on_error.
    if (!message.ParseFromZeroCopyStream(&in))
        throw boost::system::system_error(kz::make_error_code(kz::EC_BAD_MESSAGE_FORMAT));
    switch (message.tag()) {
    case zm::ServerMessage::SCAN_RESPONSE:
        VX_ZOMRIT_LOG_DEBUG("SCAN_RESPONSE message received for job " << message.job_id());
        handle_job_result("SCAN_RESPONSE", message.job_id(), message.scan_report());
        break;
    case zm::ServerMessage::ALARM: {
        VX_ZOMRIT_LOG_DEBUG("ALARM message received for job " << message.job_id() << ": "
                                                              << static_cast<int>(message.error().code()));
        kz::ScanReport report;
        // An alarm becomes a report carrying an error, so it ends the job through the same
        // callback as a verdict.
        report.set_error(qx_scan_error_of(kz::make_error_code(message.error().code())));
        handle_job_result("ALARM", message.job_id(), report);
        break;
    }
    case zm::ServerMessage::ADJUST_WINDOW:
        handle_adjust_window(message);
        break;
    default:
        VX_ZOMRIT_LOG_DEBUG("ignoring unexpected message for job " << message.job_id() << ": "
                                                                   << qx_enum_text(message.tag()));
        break;
    }
}

void vx_zomrit_connection_t::handle_job_result(const char* what, uint32_t job_id, const kz::ScanReport& report)
{
    auto job = jobs.find(job_id);
    if (job == jobs.end()) {
        VX_ZOMRIT_LOG_DEBUG("dropping " << what << " for job " << job_id << ": not held");
        return;
    }
    // Moved out: the callback may stop this link, which clears the jobs.
    vx_scan_callback_t callback = std::move(job->second);
    // The entry stays in jobs while the callback runs, so holds_jobs() still counts it. The
    // iterator is not used afterwards, as the callback may have cleared the map; remove_job looks
    // the id up again and accepts its absence.
    if (callback)
        callback(job_id, report);
    remove_job(job_id);
}

void vx_zomrit_connection_t::on_error(const boost::system::error_code& ec)
{
    VX_ZOMRIT_LOG_DEBUG("ipc error occurred: " << ec.message());
    // The link does not stop itself; the slots decide. Failures of the socket request, the connect
    // and the established link all arrive through this signal.
    error_signal(ec);
}

void vx_zomrit_connection_t::stop()
{
    if (stopped)
        return;
    // Set before anything is torn down, so a late socket answer or connect result returns without
    // effect and a second stop() does nothing.
    stopped = true;
    if (socket_request != 0) {
        owner->get_pelind_tie()->cancel_zomrit_request(socket_request);
        socket_request = 0;
    }
    VX_ZOMRIT_LOG_DEBUG("stopping...");
    connector.cancel();
    // The connector leaves a finished connect alone, so the connected socket is closed here.
    // Pending reads and writes then complete, see the closed socket, report nothing and let go of
    // the link.
    if (socket && socket->is_open())
        socket->close();
    // Destroys the callbacks uncalled, releasing what they captured; no backlog_drained follows.
    jobs.clear();
}
