// Arbitrary configurations, one revision after another, applied through the
// application's configuration slot: the store, the log sink and the
// listeners follow each one, and every per-endpoint question is asked.
// Input: records of a 2-byte big-endian length and a kz::VexadConfig.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "daemon/vx_config.hpp"
#include "fuzz_support.hpp"

#include "scan_report.pb.h"
#include "vexad_config.pb.h"

namespace {

void ask_everything(vx_config_t& config, const std::string& tag)
{
    volatile uint64_t sink = 0;
    sink += config.read_timeout(tag) + config.stream_max_length(tag) + config.scan_timeout(tag);
    sink += config.heuristic_analysis(tag) + config.packer_max_level(tag) + config.archive_max_level(tag);
    sink += config.mail_max_level(tag) + config.container_max_level(tag) + config.max_compression_ratio(tag);
    for (int type = 0; type <= 9; ++type)
        sink += config.detects(tag, static_cast<kz::VirusType>(type));
    std::vector<vx_config_t::local_endpoint_t> local;
    std::vector<vx_config_t::tcp_endpoint_t> tcp;
    try {
        config.local_endpoints(tag, local);
        config.tcp_endpoints(tag, tcp);
    } catch (const boost::system::system_error&) {
        // An invalid endpoint: the slot has refused this configuration.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    vx_fuzz_input_t input(data, size);
    vx_fuzz_daemon_t daemon;
    daemon.service = [&daemon]() {
        vx_fuzz_drain(daemon.monitor_end());
        return false;
    };
    for (int revision = 0; revision < 6 && !input.empty() && !daemon.ended(); ++revision) {
        const std::size_t length = std::size_t(input.byte()) << 8 | input.byte();
        kz::VexadConfig config;
        // The monitor link hands on only what parses with every required field.
        if (!config.ParseFromString(input.bytes(length)))
            continue;
        vx_fuzz_confine(config);
        daemon.apply(config);
        if (daemon.ended())
            break;
        vx_config_t& store = *daemon.inventory().get_config();
        for (const std::string& tag : store.tags())
            ask_everything(store, tag);
        ask_everything(store, "");
        ask_everything(store, "no such tag");
        daemon.settle();
    }
    return 0;
}
