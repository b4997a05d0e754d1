/*
 * Exchanges tagged messages with the configuration daemon over one inherited socket. Requests go
 * out through send(); incoming frames reach on_message(), which parses them and lets dispatch()
 * either publish a configuration or answer the waiters for a service socket. Two ticket-ordered
 * queues hold those waiters and draw on one shared counter. A fault leaves as a thrown
 * kz::ErrorCode, which travels out of the event loop and becomes the exit status.
 */
#include "daemon/vx_pelind_tie.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include <boost/system/system_error.hpp>

#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "pelind_vexad_ipc.pb.h"

std::shared_ptr<vx_pelind_tie_t> vx_pelind_tie_t::create(qx_io_service_t& io, int fd)
{
    // The constructor is private, which rules out make_shared. Reading starts only after a
    // shared_ptr owns the object, because shared_from_this() needs an owner.
    std::shared_ptr<vx_pelind_tie_t> tie(new vx_pelind_tie_t());
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io);
    boost::system::error_code ec;
    // Nothing checks that fd is a socket: one that is not fails at the
    // first read.
    socket->assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    // After a successful assign the socket owns fd and closes it when destroyed.
    tie->socket = std::move(socket);
    tie->start_read();
    return tie;
}

vx_pelind_tie_t::vx_pelind_tie_t()
{
    max_message_size = 0x4000000;
}

vx_pelind_tie_t::~vx_pelind_tie_t()
{
}

std::shared_ptr<vx_pelind_tie_t::link_t> vx_pelind_tie_t::shared_link()
{
    return shared_from_this();
}

void vx_pelind_tie_t::send(const kz::Vexad2PelindMessage& message)
{
    async_send_message(message);
    QX_LOG_DEBUG("Monitor: PelinD <-- " << qx_enum_text(message.tag()));
}

void vx_pelind_tie_t::request_config()
{
    kz::Vexad2PelindMessage message;
    message.set_tag(kz::Vexad2PelindMessage::GET_CONFIG_REQUEST);
    send(message);
}

void vx_pelind_tie_t::notify_stat(const kz::VexadAppStat& stat)
{
    kz::Vexad2PelindMessage message;
    message.set_tag(kz::Vexad2PelindMessage::MY_STAT_NOTIFICATION);
    *message.mutable_stat() = stat;
    send(message);
}

void vx_pelind_tie_t::notify_info()
{
    kz::Vexad2PelindMessage message;
    message.set_tag(kz::Vexad2PelindMessage::MY_INFO_NOTIFICATION);
    message.set_config_revision(config_revision);
    // Touching the submessage marks it present, so the notification carries an info field even
    // though nothing is filled in.
    message.mutable_info();
    send(message);
}

// Tickets only grow, so the end is always the right hint and map order is asking order. The
// counter serves both queues: a gurdek, a zomrit and a gurdek request in turn get 1, 2 and 3.
vx_pelind_tie_t::ticket_t vx_pelind_tie_t::queue(waiters_t& waiters, const socket_callback_t& callback)
{
    const ticket_t ticket = next_ticket++;
    waiters.emplace_hint(waiters.end(), ticket, callback);
    return ticket;
}

vx_pelind_tie_t::ticket_t vx_pelind_tie_t::request_gurdek_socket(const socket_callback_t& callback)
{
    const ticket_t ticket = queue(gurdek_waiters, callback);
    kz::Vexad2PelindMessage message;
    message.set_tag(kz::Vexad2PelindMessage::GET_GURDEK_REQUEST);
    message.set_uid(::getuid());
    send(message);
    return ticket;
}

vx_pelind_tie_t::ticket_t vx_pelind_tie_t::request_zomrit_socket(const socket_callback_t& callback)
{
    const ticket_t ticket = queue(zomrit_waiters, callback);
    kz::Vexad2PelindMessage message;
    message.set_tag(kz::Vexad2PelindMessage::GET_ZOMRIT_REQUEST);
    send(message);
    return ticket;
}

// Erasing by key does nothing for 0 or for a ticket already answered, so a late cancel is
// harmless.
void vx_pelind_tie_t::cancel_gurdek_request(ticket_t ticket)
{
    gurdek_waiters.erase(ticket);
}

void vx_pelind_tie_t::cancel_zomrit_request(ticket_t ticket)
{
    zomrit_waiters.erase(ticket);
}

void vx_pelind_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& in)
{
    kz::Pelind2VexadMessage message;
    // on_error() throws here, so a message that failed to parse never reaches dispatch().
    if (!message.ParseFromZeroCopyStream(&in))
        on_error(kz::make_error_code(kz::EC_BAD_MESSAGE_FORMAT));
    try {
        // Exceptions from configuration slots and waiter callbacks pass through here too, since
        // both run inside dispatch().
        dispatch(message);
    } catch (const std::exception& e) {
        // A thrown kz::ErrorCode (a configuration that cannot be applied)
        // is not a std::exception and passes unchanged.
        QX_LOG_ERROR("Monitor: " << qx_exception_text(e));
        throw kz::EC_MONITOR_IPC_ERROR;
    }
}

void vx_pelind_tie_t::dispatch(const kz::Pelind2VexadMessage& message)
{
    switch (message.tag()) {
    case kz::Pelind2VexadMessage::GET_CONFIG_RESPONSE:
        QX_LOG_DEBUG("Monitor: PelinD --> GET_CONFIG_RESPONSE");
        if (!message.has_config_revision() || !message.has_config())
            throw boost::system::system_error(kz::make_error_code(kz::EC_PROTOCOL_VIOLATION),
                                              "GET_CONFIG_RESPONSE");
        // A repeated revision is neither applied nor acknowledged. With 7 stored, a response
        // carrying 5 is applied, and a second 5 is dropped.
        if (message.config_revision() == config_revision)
            return;
        // Any difference counts, lower numbers too.
        config_revision = message.config_revision();
        // The slots run synchronously and a failed one throws, so the notification below goes out
        // only for a configuration that was applied. It reports the revision stored above.
        config_signal(message.config());
        notify_info();
        return;
    case kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE:
        handle_get_gurdek_response(message);
        return;
    case kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE:
        handle_get_zomrit_response(message);
        return;
    default:
        throw boost::system::system_error(kz::make_error_code(kz::EC_UNEXPECTED_MESSAGE),
                                          qx_enum_text(message.tag()));
    }
}

void vx_pelind_tie_t::handle_get_gurdek_response(const kz::Pelind2VexadMessage& message)
{
    QX_LOG_DEBUG("Monitor: PelinD --> GET_GURDEK_RESPONSE");
    answer(gurdek_waiters, message);
}

void vx_pelind_tie_t::handle_get_zomrit_response(const kz::Pelind2VexadMessage& message)
{
    QX_LOG_DEBUG("Monitor: PelinD --> GET_ZOMRIT_RESPONSE");
    answer(zomrit_waiters, message);
}

// On an error the path stays empty, and every waiter called gets the same code and path.
void vx_pelind_tie_t::answer(waiters_t& waiters, const kz::Pelind2VexadMessage& message)
{
    kz::ErrorCode code = kz::EC_OK;
    std::string path;
    if (message.has_error())
        code = message.error().code();
    else
        path = message.socket_path();
    // Those who asked before this answer: a waiter may ask again (a later
    // response answers that) or end another requester, whose waiter then
    // leaves the queue. Each leaves it before it is called, so that none is
    // answered twice.
    const ticket_t asked_before = next_ticket;
    // The loop takes begin() afresh each time because a callback may change the map. With tickets
    // 1 and 2 waiting, asked_before is 3; if the first callback asks again it gets 3, and the loop
    // stops there.
    while (!waiters.empty() && waiters.begin()->first < asked_before) {
        // Moved out first, so the callable outlives its map entry while it runs.
        socket_callback_t callback = std::move(waiters.begin()->second);
        waiters.erase(waiters.begin());
        callback(code, path);
    }
}

void vx_pelind_tie_t::on_error(const boost::system::error_code& ec)
{
    QX_LOG_ERROR("Monitor connection: " << ec.message());
    throw kz::EC_MONITOR_IPC_ERROR;
}
