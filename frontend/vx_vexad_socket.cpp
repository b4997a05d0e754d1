/*
 * Defines the base destructor and the address default that a socket type inherits unless it
 * overrides client_addresses().
 */
#include "frontend/vx_vexad_socket.hpp"

vx_vexad_socket_t::~vx_vexad_socket_t() {}

vx_client_addresses_t vx_vexad_socket_t::client_addresses() const
{
    const boost::asio::ip::address loopback = boost::asio::ip::address_v4::loopback();
    return vx_client_addresses_t{loopback, loopback};
}
