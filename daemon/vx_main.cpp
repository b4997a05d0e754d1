// The process entry: without COM_KYZOL_MONITOR only help and version are
// answered; with it the daemon runs under its configuration daemon until an
// exception leaves the event loop, whose code becomes the exit status.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <boost/lexical_cast.hpp>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_process.hpp"
#include "daemon/vx_version.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "error.pb.h"

int main(int argc, char** argv)
{
    // Until the application object handles them, these signals wait.
    vx_inventory_t::block_signals();
    install_terminate_handler();
    install_protobuf_log_handler();

    std::optional<vx_inventory_t> inventory;
    try {
        const char* monitor = std::getenv("COM_KYZOL_MONITOR");
        if (!monitor)
            run_command_line("kyzol-vexad", vx_version, argc, argv);
        QX_LOG_NOTICE("VexaD " << vx_version);
        // Strict decimal: sign, digits, nothing else, within int.
        const int monitor_fd = boost::lexical_cast<int>(std::string(monitor));
        inventory.emplace(monitor_fd);
        // Queued before the loop runs.
        inventory->get_pelind_tie()->request_config();
        std::signal(SIGPIPE, SIG_IGN);
        inventory->get_io_service().run();
        inventory.reset();
        exit_with_status(kz::EC_OK);
    } catch (kz::ErrorCode code) {
        inventory.reset();
        exit_with_status(code);
    } catch (const std::exception& e) {
        inventory.reset();
        QX_LOG_ERROR(qx_exception_text(e));
        exit_with_status(qx_proto_error_of(e));
    }
}
