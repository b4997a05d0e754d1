#pragma once
// The descriptors that clients passed and the daemon holds, counted
// daemon-wide. Each is one of the process's own descriptors: past its limit
// the system drops a passed descriptor instead of giving it, and the daemon
// can no longer accept, connect or open. So the count is kept within a share
// of the limit, and sessions that would take more wait for one to be closed.
#include <cstddef>

#include <sys/resource.h>

#include <boost/noncopyable.hpp>

#include "daemon/vx_services.hpp"

class vx_descriptor_budget_t : private boost::noncopyable {
public:
    // Descriptors the daemon keeps for itself whatever the limit: standard
    // streams, the event loop, the monitor link, listeners, a log file.
    static const std::size_t reserved_ = 32;

    vx_descriptor_budget_t();

    // What passed descriptors may take of a limit of `nofile`: half of what
    // the reserve leaves, the other half being kept for connections, their
    // links and walks.
    static std::size_t share_of(rlim_t nofile);

    // A passed descriptor is held now, or a held one was closed. Each
    // reads the limit again, as it may have been changed from outside.
    void take();
    void give();
    // No session should take a further one now.
    bool exhausted() const { return held >= limit; }
    std::size_t held_count() const { return held; }
    std::size_t limit_count() const { return limit; }

    // A descriptor was closed and the count is within its share again.
    vx_signal_t<void()> freed;

private:
    void read_limit();

    std::size_t held = 0;
    std::size_t limit = 0;
};
