#pragma once
// A Boost.Asio stream socket whose reactor registration the daemon can reach:
// it accepts with accept4 on it, and tells the reactor that an accepted
// descriptor has no duplicate.
#include <utility>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include "framework/qx_io_service.hpp"

template <typename Protocol>
class vx_vexad_asio_stream_t : public boost::asio::basic_stream_socket<Protocol> {
public:
    typedef boost::asio::basic_stream_socket<Protocol> base_type;
    typedef boost::asio::detail::reactor reactor_type;

    explicit vx_vexad_asio_stream_t(qx_io_service_t& io) : base_type(io) {}
    // Takes over a socket that the library accepted (which keeps its own
    // view of duplicates).
    vx_vexad_asio_stream_t& operator=(base_type&& other)
    {
        base_type::operator=(std::move(other));
        return *this;
    }

    // Takes a descriptor that this process alone holds, opened non-blocking:
    // the reactor need not ask for non-blocking mode again, and close()
    // takes the descriptor out of the reactor's set by itself, without an
    // epoll_ctl of its own (the reactor removes it first only when the
    // descriptor may have a duplicate that keeps the registration alive).
    void assign_sole(const Protocol& protocol, int fd, boost::system::error_code& ec)
    {
        this->assign(protocol, fd, ec);
        if (ec)
            return;
        auto& impl = this->impl_.get_implementation();
        impl.state_ &= ~boost::asio::detail::socket_ops::possible_dup;
        impl.state_ |= boost::asio::detail::socket_ops::user_set_non_blocking |
                       boost::asio::detail::socket_ops::internal_non_blocking;
    }

    // Starts a reactor operation of `op_type` on this descriptor; it is
    // performed at once when the descriptor may be ready.
    void start_reactor_op(int op_type, boost::asio::detail::reactor_op* op)
    {
        auto& impl = this->impl_.get_implementation();
        reactor_type& reactor = boost::asio::use_service<reactor_type>(
            static_cast<qx_io_service_t&>(this->get_executor().context()));
        reactor.start_op(op_type, impl.socket_, impl.reactor_data_, op, false, true);
    }
};
