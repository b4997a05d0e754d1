/*
 * Builds the values that tell a connection what to read next. Each factory fills only the fields
 * its kind uses; the accessors throw for a field left empty.
 */
#include "frontend/vx_vexad_state.hpp"

vx_vexad_state_t::vx_vexad_state_t(int kind) : state_kind(kind) {}

vx_vexad_state_t::vx_vexad_state_t(int kind, const handler_t& handler) : state_kind(kind), state_handler(handler) {}

vx_vexad_state_t::vx_vexad_state_t(int kind, std::uint32_t size, const handler_t& handler)
    : state_kind(kind), state_size(size), state_handler(handler)
{
}

vx_vexad_state_t vx_vexad_state_t::read_command() { return vx_vexad_state_t(READ_COMMAND); }

vx_vexad_state_t vx_vexad_state_t::pause() { return vx_vexad_state_t(PAUSE); }

vx_vexad_state_t vx_vexad_state_t::finish() { return vx_vexad_state_t(FINISH); }

vx_vexad_state_t vx_vexad_state_t::read_arguments(const handler_t& handler)
{
    return vx_vexad_state_t(READ_ARGUMENTS, handler);
}

// The one factory that fills all three fields: read_exact(4, h) gives kind 2, size 4 and handler
// h.
vx_vexad_state_t vx_vexad_state_t::read_exact(std::uint32_t size, const handler_t& handler)
{
    return vx_vexad_state_t(READ_EXACT, size, handler);
}
