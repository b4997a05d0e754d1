#include "frontend/vx_vexad_server_set.hpp"

#include <string>
#include <vector>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"

std::shared_ptr<vx_vexad_server_set_t> vx_vexad_server_set_t::create(vx_inventory_t* owner)
{
    return std::shared_ptr<vx_vexad_server_set_t>(new vx_vexad_server_set_t(owner));
}

vx_vexad_server_set_t::vx_vexad_server_set_t(vx_inventory_t* owner) : owner(owner)
{
}

void vx_vexad_server_set_t::update()
{
    // Interim: the front end opens listeners here. Reading the endpoints
    // already rejects a path too long or an address that is not numeric.
    const vx_config_t* config = owner->get_config();
    for (const std::string& tag : config->tags()) {
        std::vector<vx_config_t::local_endpoint_t> local;
        config->local_endpoints(tag, local);
        std::vector<vx_config_t::tcp_endpoint_t> tcp;
        config->tcp_endpoints(tag, tcp);
    }
}
