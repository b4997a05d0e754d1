#pragma once
// What a client connection reads next, and who consumes it.
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/buffer.hpp>

class vx_vexad_state_t {
public:
    enum kind_t { READ_COMMAND = 0, READ_ARGUMENTS = 1, READ_EXACT = 2, PAUSE = 3, FINISH = 4 };

    // Receives the bytes read (valid only for the call) and returns the
    // next state.
    typedef std::function<vx_vexad_state_t(const boost::asio::const_buffer&)> handler_t;

    explicit vx_vexad_state_t(int kind);
    vx_vexad_state_t(int kind, const handler_t& handler);
    vx_vexad_state_t(int kind, std::uint32_t size, const handler_t& handler);

    static vx_vexad_state_t read_command();
    static vx_vexad_state_t pause();
    static vx_vexad_state_t finish();
    static vx_vexad_state_t read_arguments(const handler_t& handler);
    static vx_vexad_state_t read_exact(std::uint32_t size, const handler_t& handler);

    int kind() const { return state_kind; }
    // Only asked of states that carry them; otherwise std::bad_optional_access.
    std::uint32_t size() const { return state_size.value(); }
    handler_t handler() const { return state_handler.value(); }

private:
    int state_kind;
    std::optional<std::uint32_t> state_size;
    std::optional<handler_t> state_handler;
};
