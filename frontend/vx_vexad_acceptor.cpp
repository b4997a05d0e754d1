/*
 * Defines the destructor that runs when a listener is deleted through this interface.
 */
#include "frontend/vx_vexad_acceptor.hpp"

vx_vexad_acceptor_t::~vx_vexad_acceptor_t() {}
