/*
 * Reads a regular file in a chain of posted handlers: each read() asks the provider for a window,
 * reads at most that much, passes the bytes to the callback and posts the next read. Without a
 * window the chain pauses until window_replenished fires. End of file, a read error or stop() ends
 * it, and each of them closes the descriptor.
 */
#include "frontend/vx_vexad_fdstream.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_window_provider.hpp"
#include "framework/qx_proto_error.hpp"
#include "frontend/vx_vexad_connection.hpp"

std::shared_ptr<vx_vexad_fdstream_t> vx_vexad_fdstream_t::create(vx_inventory_t* owner, unsigned int job_id,
                                                                 int fd, vx_window_provider_t* provider)
{
    return std::shared_ptr<vx_vexad_fdstream_t>(new vx_vexad_fdstream_t(owner, job_id, fd, provider));
}

vx_vexad_fdstream_t::vx_vexad_fdstream_t(vx_inventory_t* owner, unsigned int job_id, int fd,
                                         vx_window_provider_t* provider)
    : owner(owner), stopped(false), job_id(job_id), fd(fd), provider(provider)
{
    // One of the descriptors clients passed, until it is closed.
    owner->get_descriptor_budget()->take();
}

vx_vexad_fdstream_t::~vx_vexad_fdstream_t()
{
    close_descriptor();
}

void vx_vexad_fdstream_t::close_descriptor()
{
    // Reached from stop(), finish_with_error() and the destructor; the -1 makes the later calls do
    // nothing, so the budget gets back one place for the one taken.
    if (fd != -1) {
        vx_vexad_connection_t::close_passed_descriptor(fd);
        fd = -1;
        owner->get_descriptor_budget()->give();
    }
}

void vx_vexad_fdstream_t::start(const callback_t& cb)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "fstat");
    // Reads happen directly on the loop, where a pipe or socket without data could block it. After
    // a throw nothing is posted, and the destructor closes the descriptor.
    if (!S_ISREG(st.st_mode))
        throw boost::system::system_error(kz::make_error_code(kz::EC_NOT_A_REGULAR_FILE), "FILDES file descriptor");
    callback = cb;
    post_read();
}

void vx_vexad_fdstream_t::stop()
{
    // A read already posted still runs, and returns early on this flag.
    stopped = true;
    callback = nullptr;
    close_descriptor();
    // The provider may go before this stream: leave its signal now.
    window_connection.disconnect();
    waiting_self.reset();
}

void vx_vexad_fdstream_t::post_read()
{
    boost::asio::post(owner->get_io_service(), std::bind(&vx_vexad_fdstream_t::read, shared_from_this()));
}

void vx_vexad_fdstream_t::read()
{
    if (stopped || !callback)
        return;
    // With a window of 1000 and 600 bytes left in the file, the callback gets 600, all 1000 are
    // released, and the next read returns 0 and reports eof.
    const std::size_t n = provider->acquire_window(max_piece);
    if (n == 0) {
        // No posted handler holds the stream during the pause, so it holds itself. The slot posts
        // the read, which takes its own reference, before it drops this one.
        waiting_self = shared_from_this();
        window_connection = provider->window_replenished.connect([this]() {
            // Runs inside the provider's credit handling: only post the read.
            post_read();
            window_connection.disconnect();
            waiting_self.reset();
        });
        return;
    }

    char piece[max_piece];
    ssize_t r;
    do
        r = ::read(fd, piece, n);
    while (r < 0 && errno == EINTR);
    // Saved at once, since release_window() may change errno.
    const int read_errno = errno;
    // The grant goes back whatever the read returned; the link charges what
    // is forwarded.
    provider->release_window(n);
    if (stopped)
        return;
    if (r < 0) {
        finish_with_error(boost::system::error_code(read_errno, boost::system::system_category()));
        return;
    }
    if (r == 0) {
        finish_with_error(boost::asio::error::eof);
        return;
    }
    // The bytes lie on this stack frame and are valid only during the call, in which the receiver
    // may also call stop().
    callback(job_id, boost::system::error_code(), boost::asio::const_buffer(piece, static_cast<std::size_t>(r)));
    if (!stopped && callback)
        post_read();
}

void vx_vexad_fdstream_t::finish_with_error(const boost::system::error_code& ec)
{
    // Closed before the last callback, so the budget has its place back by the time the receiver
    // reacts.
    close_descriptor();
    if (callback) {
        // A local copy keeps the callback's captures alive through the call.
        callback_t cb;
        cb.swap(callback);
        cb(job_id, ec, boost::asio::const_buffer());
    }
}
