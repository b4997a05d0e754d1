// The network-data link: jobs opened, fed against the credit, scanned and
// reset, before and after the connection, with arbitrary bytes from the
// service in between (frames of any length, credit changes of any sign,
// results for known and unknown jobs), callbacks that stop the link, and
// the service's end of stream.
// Input: operations, one byte each, some with arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "daemon/vx_zomrit_connection.hpp"
#include "fuzz_support.hpp"

#include "error.pb.h"
#include "scan_report.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    vx_fuzz_input_t input(data, size);
    vx_fuzz_link_rig_t<vx_zomrit_connection_t> rig(vx_fuzz_service_t::ZOMRIT, "z.sock",
                                                   &vx_zomrit_connection_t::handle_get_zomrit_socket);
    vx_zomrit_connection_t& link = *rig.link;
    const vx_scan_callback_t callback = rig.callback();
    const std::string pattern(4096, 'd');

    while (!input.empty() && rig.running()) {
        const uint8_t op = input.byte();
        const unsigned int job = input.byte() % 4;
        switch (op % 8) {
        case 0: case 1: {
            const std::string bytes = input.bytes(std::size_t(input.byte()) + 1);
            rig.write(bytes);
            break;
        }
        case 2:
            link.init_job(job, callback);
            break;
        case 3: {
            // A producer: what it sends is what the credit granted, or held
            // data before the connection.
            std::size_t wanted = std::size_t(input.byte()) * 16 + 1;
            if (rig.connected())
                wanted = link.acquire_window(wanted);
            link.send_data(job, boost::asio::buffer(pattern.data(), wanted));
            break;
        }
        case 4:
            link.scan_job(job);
            break;
        case 5:
            link.reset_job(job);
            break;
        case 6:
            if (op & 0x80)
                link.release_window(input.u32() >> (input.byte() % 32));
            else
                link.acquire_window(input.u32());
            break;
        default:
            rig.control(op, static_cast<uint8_t>(job + 120));
            break;
        }
        rig.daemon.settle();
    }
    return 0;
}
