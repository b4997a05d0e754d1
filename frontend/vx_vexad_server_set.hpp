#pragma once
// The listening servers built from the configuration: one per endpoint,
// brought in line with the configuration store on every update().
//
// Interim form: the front end completes it with its listeners and servers.
// Until then update() only reads the endpoints, so that an invalid endpoint
// already fails as a configuration error, and opens nothing.
#include <memory>

class vx_inventory_t;

class vx_vexad_server_set_t : public std::enable_shared_from_this<vx_vexad_server_set_t> {
public:
    static std::shared_ptr<vx_vexad_server_set_t> create(vx_inventory_t* owner);

    // Opens, keeps or closes listeners to match the configuration store;
    // throws a standard exception naming the failed step.
    void update();

private:
    explicit vx_vexad_server_set_t(vx_inventory_t* owner);

    vx_inventory_t* owner;
};
