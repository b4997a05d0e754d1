/*
 * Defines the credit interface's virtual destructor outside the header.
 */
#include "daemon/vx_window_provider.hpp"

vx_window_provider_t::~vx_window_provider_t()
{
}
