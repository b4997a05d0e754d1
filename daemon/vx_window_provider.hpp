#pragma once
// A client peer's sending credit on its network-data link, in bytes.
// Producers take credit before they read client data; while none is granted
// they wait on window_replenished, which fires when the credit rises from 0
// or less to 1 or more.
#include <cstddef>

#include "daemon/vx_services.hpp"

class vx_window_provider_t {
public:
    virtual ~vx_window_provider_t();

    // Grants at most the positive credit; the credit drops by what is granted.
    virtual std::size_t acquire_window(std::size_t wanted) = 0;
    // Gives credit back.
    virtual void release_window(std::size_t n) = 0;

    vx_signal_t<void()> window_replenished;
};
