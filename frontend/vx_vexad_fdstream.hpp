#pragma once
// Reads a descriptor that a client passed with FILDES, one piece per posted
// handler so that other clients are served between two pieces, and never
// more than the network-data link's credit allows.
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

class vx_inventory_t;
class vx_window_provider_t;

class vx_vexad_fdstream_t : public std::enable_shared_from_this<vx_vexad_fdstream_t> {
public:
    // (job id, success, bytes) once per piece; then exactly once (job id, eof
    // or the read's error, no bytes). Nothing after that or after stop().
    typedef std::function<void(unsigned int job_id, const boost::system::error_code& ec,
                               const boost::asio::const_buffer& data)>
        callback_t;

    // The largest piece read at once.
    static constexpr std::size_t max_piece = 4096;

    // The stream owns fd from here on and closes it exactly once.
    static std::shared_ptr<vx_vexad_fdstream_t> create(vx_inventory_t* owner, unsigned int job_id, int fd,
                                                       vx_window_provider_t* provider);
    ~vx_vexad_fdstream_t();

    vx_vexad_fdstream_t(const vx_vexad_fdstream_t&) = delete;
    vx_vexad_fdstream_t& operator=(const vx_vexad_fdstream_t&) = delete;

    // Throws boost::system::system_error ("fstat", or "FILDES file
    // descriptor" for anything but a regular file); posts the first read.
    void start(const callback_t& callback);
    // Ends the stream without calling the callback again; afterwards the
    // provider is never called.
    void stop();

private:
    vx_vexad_fdstream_t(vx_inventory_t* owner, unsigned int job_id, int fd, vx_window_provider_t* provider);

    void read();
    void post_read();
    void finish_with_error(const boost::system::error_code& ec);
    void close_descriptor();

    vx_inventory_t* owner;
    bool stopped;
    unsigned int job_id;
    int fd;
    callback_t callback;
    vx_window_provider_t* provider;
    boost::signals2::scoped_connection window_connection;
    std::shared_ptr<vx_vexad_fdstream_t> waiting_self;
};
