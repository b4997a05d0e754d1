#pragma once
// The daemon's side of the monitor link to the configuration daemon, on the
// descriptor it inherited. Any fault on this link ends the process.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "daemon/vx_services.hpp"
#include "framework/qx_basic_ipc_link.hpp"
#include "framework/qx_io_service.hpp"

#include "error.pb.h"

namespace kz {
class Pelind2VexadMessage;
class Vexad2PelindMessage;
class VexadAppStat;
class VexadConfig;
}

class vx_pelind_tie_t
    : public std::enable_shared_from_this<vx_pelind_tie_t>,
      public qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> {
public:
    typedef qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> link_t;
    // EC_OK with the service's socket path, or a non-zero code and "".
    typedef std::function<void(kz::ErrorCode, const std::string&)> socket_callback_t;

    // Attaches the inherited descriptor (throws system_error "assign") and
    // starts reading.
    static std::shared_ptr<vx_pelind_tie_t> create(qx_io_service_t& io, int fd);
    ~vx_pelind_tie_t() override;

    void request_config();
    void notify_stat(const kz::VexadAppStat& stat);
    void notify_info();
    // Names a queued waiter; 0 names none.
    typedef std::uint64_t ticket_t;

    // Queue the callback, then ask; every response answers all waiters of
    // its service that asked before it, in the order they asked.
    ticket_t request_gurdek_socket(const socket_callback_t& callback);
    ticket_t request_zomrit_socket(const socket_callback_t& callback);
    // A requester that ends takes its waiter out of the queue: an
    // unanswered request holds nothing for a client that has gone.
    void cancel_gurdek_request(ticket_t ticket);
    void cancel_zomrit_request(ticket_t ticket);

    // Emitted once per new configuration revision.
    vx_signal_t<void(const kz::VexadConfig&)> config_signal;

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& in) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<link_t> shared_link() override;

private:
    vx_pelind_tie_t();
    void send(const kz::Vexad2PelindMessage& message);
    void dispatch(const kz::Pelind2VexadMessage& message);
    void handle_get_gurdek_response(const kz::Pelind2VexadMessage& message);
    void handle_get_zomrit_response(const kz::Pelind2VexadMessage& message);
    // Waiters in the order they asked.
    typedef std::map<ticket_t, socket_callback_t> waiters_t;
    ticket_t queue(waiters_t& waiters, const socket_callback_t& callback);
    void answer(waiters_t& waiters, const kz::Pelind2VexadMessage& message);

    uint32_t config_revision = 0;
    ticket_t next_ticket = 1;
    waiters_t gurdek_waiters;
    waiters_t zomrit_waiters;
};
