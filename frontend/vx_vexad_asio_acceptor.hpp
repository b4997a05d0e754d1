#pragma once
// The listening socket over one Boost.Asio protocol; Traits opens, closes
// and names it.
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/system/system_error.hpp>

#include "frontend/vx_acceptor_traits.hpp"
#include "frontend/vx_vexad_accept_op.hpp"
#include "frontend/vx_vexad_acceptor.hpp"
#include "frontend/vx_vexad_asio_socket.hpp"
#include "frontend/vx_vexad_asio_stream.hpp"
#include "framework/qx_io_service.hpp"

template <typename Protocol, typename Traits>
class vx_vexad_asio_acceptor_t : public vx_vexad_acceptor_t {
public:
    typedef typename Protocol::endpoint endpoint_type;

    // Listening once constructed; a failing step throws out of here.
    vx_vexad_asio_acceptor_t(qx_io_service_t& io, const endpoint_type& endpoint)
        : endpoint(endpoint), listener(io), owned(open(io, endpoint, listener))
    {
    }

    std::shared_ptr<vx_vexad_socket_t> async_accept(handler_t handler) override
    {
        std::shared_ptr<vx_vexad_asio_socket_t<Protocol>> socket =
            std::make_shared<vx_vexad_asio_socket_t<Protocol>>(
                static_cast<qx_io_service_t&>(listener.get_executor().context()));
        // The operation keeps the socket it accepts into.
        auto done = [socket, protocol = endpoint.protocol(), handler = std::move(handler)](
                        const boost::system::error_code& ec, int fd) {
            if (ec) {
                handler(ec);
                return;
            }
            boost::system::error_code assigned;
            socket->asio_socket().assign_sole(protocol, fd, assigned);
            if (assigned)
                ::close(fd);
            handler(assigned);
        };
        typedef vx_vexad_accept_op_t<decltype(done)> op_type;
        listener.start_reactor_op(vx_vexad_asio_stream_t<Protocol>::reactor_type::read_op,
                                  new op_type(listener.native_handle(), std::move(done)));
        return socket;
    }

    bool is_open() const override { return listener.is_open(); }

    void close() override
    {
        if (listener.is_open())
            listener.close();
        Traits::close(endpoint, owned);
    }

    std::string description() const override { return Traits::description(endpoint); }

private:
    // Opens the listener through Traits, then moves its descriptor to a
    // socket whose reactor registration the accept operation reaches; it
    // is made non-blocking once, here.
    static typename Traits::owned_t open(qx_io_service_t& io, const endpoint_type& endpoint,
                                         vx_vexad_asio_stream_t<Protocol>& listener)
    {
        boost::asio::basic_socket_acceptor<Protocol> acceptor(io);
        typename Traits::owned_t owned = Traits::open(acceptor, endpoint);
        const int fd = acceptor.release();
        try {
            listener.assign(endpoint.protocol(), fd);
            listener.non_blocking(true);
        } catch (...) {
            if (!listener.is_open())
                ::close(fd);
            // The file it bound goes with it.
            Traits::close(endpoint, owned);
            throw;
        }
        return owned;
    }

    endpoint_type endpoint;
    vx_vexad_asio_stream_t<Protocol> listener;
    typename Traits::owned_t owned;
};
