#pragma once
// The end of a client connection that may still be sending: closing with
// its bytes unread would answer them with a reset, which can destroy the
// last reply before the client reads it. The sending side is shut down
// (the client sees end of file right after its last reply), what arrives
// is read and dropped until the client's own end of file, within an idle
// and an overall bound, then the socket is closed. The stop signal closes
// it at once.
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

class vx_inventory_t;
class vx_vexad_socket_t;

class vx_vexad_drain_t : public std::enable_shared_from_this<vx_vexad_drain_t> {
public:
    // Takes the socket over; every reply must have been written.
    static void start(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_socket_t>& socket,
                      std::chrono::milliseconds idle_limit, std::chrono::milliseconds total_limit);
    ~vx_vexad_drain_t();

    vx_vexad_drain_t(const vx_vexad_drain_t&) = delete;
    vx_vexad_drain_t& operator=(const vx_vexad_drain_t&) = delete;

private:
    vx_vexad_drain_t(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_socket_t>& socket,
                     std::chrono::milliseconds idle_limit, std::chrono::milliseconds total_limit);

    void begin();
    void wait_readable();
    void handle_readable(const boost::system::error_code& ec);
    void handle_timer(const boost::system::error_code& ec);
    // Reads and drops what has arrived; false once the client's end of
    // file or an error was met.
    bool discard();
    void arm_timer();
    void finish();

    vx_inventory_t* owner;
    std::shared_ptr<vx_vexad_socket_t> socket;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds idle_limit;
    std::chrono::steady_clock::time_point end_by;
    boost::signals2::scoped_connection stop_connection;
};
