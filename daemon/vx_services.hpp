#pragma once
// What every long-lived object of the process uses to reach the shared
// services: a plain pointer to the application object (vx_inventory_t) and
// these signal types. The application object outlives every holder of such
// a pointer, so no holder keeps a shared pointer to a service.
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

// A signal used on the event-loop thread only: no locking, slots run in the
// order they were connected.
template <typename Signature>
using vx_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

// Emitted once, on SIGTERM: every connected slot stops its object.
typedef vx_signal_t<void()> vx_stop_signal_t;

class vx_inventory_t;
class vx_config_t;
class vx_pelind_tie_t;
class vx_stat_collector_t;
