#pragma once
// One listening endpoint: an accept loop that hands every accepted socket to
// a new client peer created for the endpoint's tag.
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

class vx_inventory_t;
class vx_vexad_acceptor_t;
class vx_vexad_socket_t;

class vx_vexad_server_t : public std::enable_shared_from_this<vx_vexad_server_t> {
public:
    // Constructs the server and starts its accept loop.
    static std::shared_ptr<vx_vexad_server_t> create(vx_inventory_t* owner,
                                                     const std::shared_ptr<vx_vexad_acceptor_t>& acceptor,
                                                     const std::string& tag);
    ~vx_vexad_server_t();

    vx_vexad_server_t(const vx_vexad_server_t&) = delete;
    vx_vexad_server_t& operator=(const vx_vexad_server_t&) = delete;

    bool is_open() const;
    // Closes the listener (and removes a local socket file); the clients it
    // accepted run on. Throws system_error "close".
    void shutdown();

    const std::string& served_tag() const { return tag; }

private:
    vx_inventory_t* owner;
    std::string tag;
    std::shared_ptr<vx_vexad_acceptor_t> acceptor;
    std::shared_ptr<vx_vexad_socket_t> pending_socket;
    // Spaces out accepts while the process lacks descriptors or memory.
    boost::asio::steady_timer retry_timer;

    vx_vexad_server_t(vx_inventory_t* owner, const std::shared_ptr<vx_vexad_acceptor_t>& acceptor,
                      const std::string& tag);

    void accept_next();
    void handle_accept(const boost::system::error_code& ec);
    void handle_retry_timer(const boost::system::error_code& ec);
    static bool is_resource_shortage(const boost::system::error_code& ec);
};
