#pragma once
// The listening socket over one Boost.Asio protocol; Traits opens, closes
// and names it.
#include <memory>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>

#include "frontend/vx_acceptor_traits.hpp"
#include "frontend/vx_vexad_acceptor.hpp"
#include "frontend/vx_vexad_asio_socket.hpp"
#include "framework/qx_io_service.hpp"

template <typename Protocol, typename Traits>
class vx_vexad_asio_acceptor_t : public vx_vexad_acceptor_t {
public:
    typedef typename Protocol::endpoint endpoint_type;

    // Listening once constructed; a failing step throws out of here.
    vx_vexad_asio_acceptor_t(qx_io_service_t& io, const endpoint_type& endpoint)
        : endpoint(endpoint), acceptor(io), owned(Traits::open(acceptor, endpoint))
    {
    }

    std::shared_ptr<vx_vexad_socket_t> async_accept(handler_t handler) override
    {
        std::shared_ptr<vx_vexad_asio_socket_t<Protocol>> socket =
            std::make_shared<vx_vexad_asio_socket_t<Protocol>>(
                static_cast<qx_io_service_t&>(acceptor.get_executor().context()));
        // The operation keeps the socket it accepts into.
        acceptor.async_accept(socket->asio_socket(),
                              [socket, handler](const boost::system::error_code& ec) { handler(ec); });
        return socket;
    }

    bool is_open() const override { return acceptor.is_open(); }

    void close() override
    {
        if (acceptor.is_open())
            acceptor.close();
        Traits::close(endpoint, owned);
    }

    std::string description() const override { return Traits::description(endpoint); }

private:
    endpoint_type endpoint;
    boost::asio::basic_socket_acceptor<Protocol> acceptor;
    typename Traits::owned_t owned;
};
