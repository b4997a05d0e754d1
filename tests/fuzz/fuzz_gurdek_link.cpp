// The file-checking link: scan and contscan jobs over a small fixture tree,
// held before the connection or started after it, with arbitrary bytes from
// the service in between (frames of any length, payloads that parse or
// not), callbacks that stop the link, and the service's end of stream.
// Input: operations, one byte each, some with arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "daemon/vx_gurdek_connection.hpp"
#include "fuzz_support.hpp"

#include "error.pb.h"
#include "scan_report.pb.h"

namespace {

const std::string paths[] = {
    "clean.txt", "virus.txt", "dir", "dir/", "empty", "fifo", "link_dir", "dangling", "missing",
    "clean.txt/x", "", ".", "dir/sub/virus.b", std::string(300, 'n'), "..", "dir/up/dir",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    vx_fuzz_input_t input(data, size);
    vx_fuzz_link_rig_t<vx_gurdek_connection_t> rig(vx_fuzz_service_t::GURDEK, "g.sock",
                                                   &vx_gurdek_connection_t::handle_get_gurdek_socket);
    vx_gurdek_connection_t& link = *rig.link;
    const vx_scan_callback_t callback = rig.callback();

    while (!input.empty() && rig.running()) {
        const uint8_t op = input.byte();
        switch (op % 8) {
        case 0: case 1: case 2: {
            const std::string bytes = input.bytes(std::size_t(input.byte()) + 1);
            rig.write(bytes);
            break;
        }
        case 3: case 4: {
            const unsigned int job = input.byte() % 4;
            const std::string& path = paths[input.byte() % (sizeof(paths) / sizeof(paths[0]))];
            if (op % 8 == 3)
                link.scan(job, boost::asio::buffer(path), callback);
            else
                link.contscan(job, boost::asio::buffer(path), callback);
            break;
        }
        default:
            rig.control(op, input.byte());
            break;
        }
        rig.daemon.settle();
    }
    return 0;
}
