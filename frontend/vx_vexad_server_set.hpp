#pragma once
// The listening servers of the configuration: one per distinct endpoint.
// Each update() keeps the servers that did not change, shuts down those
// that went away or changed hands, and opens the new ones.
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

class vx_inventory_t;
class vx_vexad_server_t;

class vx_vexad_server_set_t : public std::enable_shared_from_this<vx_vexad_server_set_t> {
public:
    typedef boost::asio::local::stream_protocol::endpoint local_endpoint_t;
    typedef boost::asio::ip::tcp::endpoint tcp_endpoint_t;

    // An empty set: nothing listens until the first update().
    static std::shared_ptr<vx_vexad_server_set_t> create(vx_inventory_t* owner);
    ~vx_vexad_server_set_t();

    vx_vexad_server_set_t(const vx_vexad_server_set_t&) = delete;
    vx_vexad_server_set_t& operator=(const vx_vexad_server_set_t&) = delete;

    // Brings the listeners in line with the configuration store: local
    // ones first, then TCP. Throws boost::system::system_error when an
    // endpoint is invalid or a listener cannot be opened; the set then still
    // holds every listener left open, and its destructor shuts them down.
    void update();

private:
    // Local endpoints ordered by their path as a byte string.
    struct local_less_t {
        bool operator()(const local_endpoint_t& a, const local_endpoint_t& b) const { return a.path() < b.path(); }
    };
    typedef std::map<local_endpoint_t, std::shared_ptr<vx_vexad_server_t>, local_less_t> local_map_t;
    // Every IPv4 address before every IPv6 one, then by port.
    typedef std::map<tcp_endpoint_t, std::shared_ptr<vx_vexad_server_t>> tcp_map_t;

    explicit vx_vexad_server_set_t(vx_inventory_t* owner);

    void update_local_servers();
    void update_tcp_servers();
    template <typename Protocol, typename Map, typename Getter>
    void update_servers(Map& servers, Getter endpoints_of);

    vx_inventory_t* owner;
    local_map_t local_servers;
    tcp_map_t tcp_servers;
};
