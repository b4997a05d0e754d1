#pragma once
// How a checking-service link hands a result back to the client peer: the
// job's id and one report. The file-checking link calls it once per reported
// object, the network-data link at most once per job.
#include <functional>

namespace kz { class ScanReport; }

typedef std::function<void(unsigned int job_id, const kz::ScanReport& report)> vx_scan_callback_t;
