#pragma once
// The one-shot data port of STREAM: a listener at a port the system chooses
// on the address where the client reached the daemon, one accepted
// connection from the client's own address, read in pieces under the
// network-data link's credit and handed to the peer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "frontend/vx_vexad_socket.hpp"

class vx_inventory_t;
class vx_window_provider_t;

class vx_vexad_stream_t : public std::enable_shared_from_this<vx_vexad_stream_t> {
public:
    // (success, bytes) per piece; then at most once (eof, the last bytes) or
    // (an error, no bytes). Nothing once the handler has been dropped.
    typedef std::function<void(const boost::system::error_code& ec, const boost::asio::const_buffer& data)>
        handler_t;

    // The largest piece read at once.
    static constexpr std::size_t max_piece = 32768;

    static std::shared_ptr<vx_vexad_stream_t> create(vx_inventory_t& owner, const std::string& tag,
                                                     vx_window_provider_t* provider);
    ~vx_vexad_stream_t();

    vx_vexad_stream_t(const vx_vexad_stream_t&) = delete;
    vx_vexad_stream_t& operator=(const vx_vexad_stream_t&) = delete;

    // Opens and arms the port on client.local for a connection from
    // client.peer; returns its number. Throws boost::system::system_error
    // ("open", "bind", "listen", "local_endpoint").
    uint16_t start(const vx_client_addresses_t& client, const handler_t& handler);
    // Closes the port without calling the handler again. Held credit goes
    // back here: the provider is never called afterwards, since the port may
    // outlive it.
    void stop();

private:
    vx_vexad_stream_t(vx_inventory_t& owner, const std::string& tag, vx_window_provider_t* provider);

    void accept_next();
    void handle_accept(const boost::system::error_code& ec);
    void handle_accept_timer(const boost::system::error_code& ec);
    void read_next();
    void handle_read(const boost::system::error_code& ec, std::size_t n);
    // Hands the data connection to a drain, which reads what the sender
    // still writes before it closes.
    void drain_socket();
    void finish_with_error(const boost::system::error_code& ec);
    // Ends the port and delivers the last call to the handler.
    void finish(const boost::system::error_code& ec, const boost::asio::const_buffer& data);
    // Everything of stop() but dropping the handler; returns the socket's
    // close error instead of throwing it.
    boost::system::error_code shut_down();

    vx_inventory_t& owner;
    std::string tag;
    handler_t handler;
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::acceptor acceptor;
    // Only a connection from here is the client's.
    boost::asio::ip::address client_address;
    // The peer as the accept saw it: the socket forgets it once reset.
    boost::asio::ip::tcp::endpoint accepted_peer;
    boost::asio::deadline_timer accept_timer;
    uint32_t read_timeout;
    uint32_t received;
    uint32_t max_length;
    uint32_t granted;
    boost::signals2::scoped_connection window_connection;
    std::shared_ptr<vx_vexad_stream_t> keep_alive;
    vx_window_provider_t* provider;
    std::vector<char> buffer;
    bool stopped;
};
