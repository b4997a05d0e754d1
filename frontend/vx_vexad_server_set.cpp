#include "frontend/vx_vexad_server_set.hpp"

#include <set>
#include <vector>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "frontend/vx_acceptor_traits.hpp"
#include "frontend/vx_vexad_asio_acceptor.hpp"
#include "frontend/vx_vexad_server.hpp"

std::shared_ptr<vx_vexad_server_set_t> vx_vexad_server_set_t::create(vx_inventory_t* owner)
{
    return std::shared_ptr<vx_vexad_server_set_t>(new vx_vexad_server_set_t(owner));
}

vx_vexad_server_set_t::vx_vexad_server_set_t(vx_inventory_t* owner) : owner(owner) {}

namespace {

// Used from the destructor, where an escaping exception would end the process. Dropping the map
// entries alone would not close a listener, since its pending accept holds a reference to the
// server.
template <typename Map>
void shutdown_all(Map& servers)
{
    for (typename Map::value_type& entry : servers) {
        // One listener that cannot close must not keep the others open.
        try {
            entry.second->shutdown();
        } catch (const std::exception& e) {
            QX_LOG_ERROR("Server shutdown failed: " << qx_exception_text(e));
        }
    }
}

} // namespace

vx_vexad_server_set_t::~vx_vexad_server_set_t()
{
    shutdown_all(local_servers);
    shutdown_all(tcp_servers);
}

void vx_vexad_server_set_t::update()
{
    // If this step throws, the TCP servers are left untouched.
    update_local_servers();
    update_tcp_servers();
}

void vx_vexad_server_set_t::update_local_servers()
{
    vx_config_t* config = owner->get_config();
    update_servers<boost::asio::local::stream_protocol>(
        local_servers,
        [config](const std::string& tag, std::vector<local_endpoint_t>& out) { config->local_endpoints(tag, out); });
}

void vx_vexad_server_set_t::update_tcp_servers()
{
    vx_config_t* config = owner->get_config();
    update_servers<boost::asio::ip::tcp>(
        tcp_servers,
        [config](const std::string& tag, std::vector<tcp_endpoint_t>& out) { config->tcp_endpoints(tag, out); });
}

template <typename Protocol, typename Map, typename Getter>
void vx_vexad_server_set_t::update_servers(Map& servers, Getter endpoints_of)
{
    typedef typename Protocol::endpoint endpoint_t;
    typedef vx_vexad_asio_acceptor_t<Protocol, vx_acceptor_traits_t<Protocol>> acceptor_t;

    const std::set<std::string> tags = owner->get_config()->tags();
    // The getters run here, before anything is shut down, so an invalid
    // endpoint fails the update with every listener as it was.
    std::vector<std::pair<std::string, std::vector<endpoint_t>>> wanted;
    for (const std::string& tag : tags) {
        wanted.emplace_back(tag, std::vector<endpoint_t>());
        endpoints_of(tag, wanted.back().second);
    }

    Map kept;
    try {
        // Keeping: an endpoint serves the first tag, in byte order, that
        // names it.
        std::map<endpoint_t, unsigned int, typename Map::key_compare> uses;
        for (const auto& entry : wanted) {
            for (const endpoint_t& endpoint : entry.second) {
                const unsigned int count = ++uses[endpoint];
                if (count == 1) {
                    typename Map::iterator old = servers.find(endpoint);
                    if (old != servers.end() && old->second->served_tag() == entry.first &&
                        old->second->is_open()) {
                        kept.insert(*old);
                        servers.erase(old);
                    }
                } else {
                    QX_LOG_WARNING("Socket " << endpoint << " (for " << entry.first
                                             << ") has already been used, ignored");
                }
            }
        }

        // Closing: what went away, changed hands or was shut down by an
        // error. Each leaves the map as it is shut down.
        while (!servers.empty()) {
            const std::shared_ptr<vx_vexad_server_t> old = servers.begin()->second;
            servers.erase(servers.begin());
            old->shutdown();
        }

        // Opening.
        for (const auto& entry : wanted) {
            for (const endpoint_t& endpoint : entry.second) {
                if (kept.count(endpoint))
                    continue;
                std::shared_ptr<vx_vexad_acceptor_t> acceptor =
                    std::make_shared<acceptor_t>(owner->get_io_service(), endpoint);
                kept[endpoint] = vx_vexad_server_t::create(owner, acceptor, entry.first);
            }
        }
    } catch (...) {
        // The revision fails and the process ends: the set keeps every
        // listener it still has, kept or new, so that the way out shuts each
        // down once and no socket file is left behind.
        servers.insert(kept.begin(), kept.end());
        throw;
    }

    servers.swap(kept);
}
