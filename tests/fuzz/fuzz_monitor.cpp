// The monitor link: arbitrary bytes from the configuration daemon (frames of
// any length, payloads that parse or not), then the end of the stream. The
// daemon must end with status 1 (a monitor fault) or 102 (a configuration
// it cannot apply), and never otherwise.
// Input: one byte of flags (socket-path waiters to queue first), then the
// stream. Configurations inside frames that parse are confined to the
// sandbox before they are sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include "daemon/vx_pelind_tie.hpp"
#include "fuzz_support.hpp"

#include "error.pb.h"
#include "pelind_vexad_ipc.pb.h"
#include "vexad_config.pb.h"

namespace {

std::string confine_stream(const std::string& raw)
{
    std::string out;
    std::size_t at = 0;
    while (raw.size() - at >= 4) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
        const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (raw.size() - at - 4 < n)
            break;
        std::string payload = raw.substr(at + 4, n);
        kz::Pelind2VexadMessage message;
        if (message.ParsePartialFromString(payload) && message.has_config()) {
            vx_fuzz_confine(*message.mutable_config());
            payload = message.SerializePartialAsString();
            if (payload.empty() && n != 0)
                payload = raw.substr(at + 4, n);
        }
        out += vx_fuzz_frame(payload);
        at += 4 + static_cast<std::size_t>(n);
    }
    return out + raw.substr(at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    vx_fuzz_input_t input(data, size);
    const uint8_t flags = input.byte();
    vx_fuzz_daemon_t daemon;
    daemon.service = [&daemon]() {
        std::string dropped;
        vx_fuzz_drain(daemon.monitor_end(), &dropped);
        return !dropped.empty();
    };
    vx_pelind_tie_t* tie = daemon.inventory().get_pelind_tie();
    int answers = 0;
    // Waiters as the links queue them; one asks again from its callback.
    for (int i = 0; i < (flags & 3); ++i)
        tie->request_gurdek_socket([&answers](kz::ErrorCode, const std::string&) { ++answers; });
    for (int i = 0; i < (flags >> 2 & 3); ++i)
        tie->request_zomrit_socket([&answers](kz::ErrorCode, const std::string&) { ++answers; });
    if (flags & 0x10)
        tie->request_gurdek_socket([tie, &answers](kz::ErrorCode, const std::string&) {
            if (++answers < 64)
                tie->request_gurdek_socket([&answers](kz::ErrorCode, const std::string&) { ++answers; });
        });

    daemon.write_all(daemon.monitor_end(), confine_stream(input.rest()));
    ::shutdown(daemon.monitor_end(), SHUT_WR);
    for (int round = 0; round < 100 && !daemon.ended(); ++round)
        daemon.settle([&daemon]() { return daemon.ended(); });
    if (!daemon.ended() || (daemon.status() != kz::EC_MONITOR_IPC_ERROR && daemon.status() != kz::EC_BAD_CONFIG))
        std::abort();
    return 0;
}
