#pragma once
// Counts client connections and reports the counts to the configuration
// daemon once a second while any counter is non-zero.
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

class vx_inventory_t;

class vx_stat_collector_t : public std::enable_shared_from_this<vx_stat_collector_t> {
public:
    // Starts the one-second timer at once.
    static std::shared_ptr<vx_stat_collector_t> create(vx_inventory_t* owner);

    // Called by every client connection when it is created and destroyed.
    void on_connection_opened();
    void on_connection_closed();

private:
    explicit vx_stat_collector_t(vx_inventory_t* owner);
    void start();
    void schedule();
    void handle_stat_timer(const boost::system::error_code& ec);
    void on_shutdown();

    vx_inventory_t* owner;
    boost::asio::steady_timer timer;
    uint64_t active = 0;
    uint64_t opened = 0;
    uint64_t closed = 0;
};
