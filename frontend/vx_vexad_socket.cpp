#include "frontend/vx_vexad_socket.hpp"

vx_vexad_socket_t::~vx_vexad_socket_t() {}
