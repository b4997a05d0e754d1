#pragma once
// The accepted socket over one Boost.Asio stream protocol.
#include <type_traits>
#include <utility>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "frontend/vx_vexad_asio_stream.hpp"
#include "frontend/vx_vexad_socket.hpp"
#include "framework/qx_io_service.hpp"

template <typename Protocol>
class vx_vexad_asio_socket_t : public vx_vexad_socket_t {
public:
    typedef vx_vexad_asio_stream_t<Protocol> socket_type;

    explicit vx_vexad_asio_socket_t(qx_io_service_t& io) : socket(io) {}

    ~vx_vexad_asio_socket_t() override
    {
        // The error_code overload is needed because an exception leaving a destructor would
        // terminate the process.
        boost::system::error_code ignored;
        if (socket.is_open())
            socket.close(ignored);
    }

    void async_wait_readable(handler_t handler) override
    {
        socket.async_wait(socket_type::wait_read, [handler = std::move(handler)](
                                                      const boost::system::error_code& ec) { handler(ec, 0); });
    }

    void async_write(const void* data, std::size_t size, handler_t handler) override
    {
        boost::asio::async_write(socket, boost::asio::buffer(data, size), boost::asio::transfer_all(),
                                 std::move(handler));
    }

    bool is_open() const override { return socket.is_open(); }
    std::size_t available() const override { return socket.available(); }
    bool non_blocking() const override { return socket.non_blocking(); }
    void non_blocking(bool mode) override { socket.non_blocking(mode); }
    int native_handle() override { return socket.native_handle(); }
    // Throws on failure; outstanding waits and writes complete with operation_aborted, which the
    // connection's handlers ignore.
    void close() override { socket.close(); }

    vx_client_addresses_t client_addresses() const override
    {
        // The branch is chosen at compile time because endpoints of other protocols may have no
        // address().
        if constexpr (std::is_same<Protocol, boost::asio::ip::tcp>::value) {
            boost::system::error_code ec;
            const typename Protocol::endpoint local = socket.local_endpoint(ec);
            if (ec)
                throw boost::system::system_error(ec, "local_endpoint");
            const typename Protocol::endpoint peer = socket.remote_endpoint(ec);
            if (ec)
                throw boost::system::system_error(ec, "remote_endpoint");
            return vx_client_addresses_t{local.address(), peer.address()};
        } else {
            return vx_vexad_socket_t::client_addresses();
        }
    }

    // The acceptor accepts into this.
    socket_type& asio_socket() { return socket; }

private:
    socket_type socket;
};
