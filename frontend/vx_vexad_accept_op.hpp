#pragma once
// One accept on a listening descriptor, as a reactor operation: accept4 gives
// the client's descriptor non-blocking and close-on-exec at once, where the
// library's accept would need an ioctl for the first and omits the second.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/detail/reactor_op.hpp>
#include <boost/system/error_code.hpp>

template <typename Handler>
class vx_vexad_accept_op_t : public boost::asio::detail::reactor_op {
public:
    // Handler: void(const boost::system::error_code&, int fd); fd is -1 on
    // failure and belongs to the handler otherwise.
    vx_vexad_accept_op_t(int listener, Handler handler)
        : reactor_op(boost::system::error_code(), &vx_vexad_accept_op_t::do_perform,
                     &vx_vexad_accept_op_t::do_complete),
          listener(listener),
          handler(std::move(handler))
    {
    }

private:
    static status do_perform(reactor_op* base)
    {
        vx_vexad_accept_op_t* op = static_cast<vx_vexad_accept_op_t*>(base);
        for (;;) {
            const int fd = ::accept4(op->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                op->fd = fd;
                return done;
            }
            const int error = errno;
            // A client that went before it was accepted: the next one may
            // wait behind it.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return not_done;
            op->ec_ = boost::system::error_code(error, boost::system::system_category());
            return done;
        }
    }

    static void do_complete(void* owner, boost::asio::detail::scheduler_operation* base,
                            const boost::system::error_code&, std::size_t)
    {
        std::unique_ptr<vx_vexad_accept_op_t> op(static_cast<vx_vexad_accept_op_t*>(base));
        const int fd = op->fd;
        // Without an owner the loop is being destroyed: nothing runs.
        if (!owner) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        Handler done_handler(std::move(op->handler));
        const boost::system::error_code ec = op->ec_;
        op.reset();
        done_handler(ec, fd);
    }

    int listener;
    int fd = -1;
    Handler handler;
};
