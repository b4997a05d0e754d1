#pragma once
// The process's event loop, with one addition: drain() destroys every
// handler still queued or pending, without running it, while the objects
// those handlers refer to still exist. The application object calls it
// before it releases any service, so a client connection that a queued
// handler keeps alive goes away while the statistics collector it reports
// to is still there.
#include "framework/qx_io_service.hpp"

class vx_event_loop_t : public qx_io_service_t {
public:
    // Safe to call more than once; I/O objects may be destroyed afterwards.
    void drain() { shutdown(); }
};
