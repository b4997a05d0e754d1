#include "daemon/vx_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include <boost/program_options.hpp>

#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"

#include "error.pb.h"

namespace {

// The exit paths need somewhere to write even before any configuration.
void ensure_sink()
{
    if (!qx_log_t::is_set()) {
        qx_log_t::level_ = qx_log_t::notice;
        qx_log_t::set(qx_log_t::create_console());
    }
}

} // namespace

void run_command_line(const char* name, const char* version, int argc, char** argv)
{
    namespace po = boost::program_options;
    qx_log_t::level_ = qx_log_t::error;
    qx_log_t::set(qx_log_t::create_console());

    po::options_description options("Command line options");
    options.add_options()
        ("help,h", "print help message and exit")
        ("version,v", "print version and exit");
    po::variables_map values;
    // No positional options are declared, so a stray word is an error.
    po::store(po::command_line_parser(argc, argv)
                  .options(options)
                  .positional(po::positional_options_description())
                  .style(po::command_line_style::unix_style
                         | po::command_line_style::long_case_insensitive)
                  .run(),
              values);
    if (values.count("help")) {
        std::cout << options << std::endl;
        std::exit(0);
    }
    if (values.count("version")) {
        std::cout << name << ' ' << version << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << name << "(1) for details." << std::endl;
    std::exit(1);
}

void exit_with_status(int status)
{
    ensure_sink();
    QX_LOG_NOTICE("Exit with status " << status << " ("
                  << qx_enum_text(static_cast<kz::ErrorCode>(status)) << ")");
    std::exit(status);
}

void install_terminate_handler()
{
    std::set_terminate(terminate_handler);
}

void terminate_handler()
{
    report_unexpected_exception();
}

void report_unexpected_exception()
{
    try {
        ensure_sink();
        std::exception_ptr in_flight = std::current_exception();
        // Called without an exception (std::terminate by hand): nothing to
        // rethrow, so report it as unexpected.
        if (!in_flight) {
            QX_LOG_ERROR("Unexpected exception");
            ::_exit(kz::EC_UNEXPECTED_ERROR);
        }
        try {
            std::rethrow_exception(in_flight);
        } catch (const std::exception& e) {
            // A bad_alloc in flight is reported like any other exception
            // ("Not enough memory", EC_NO_MEMORY); only one raised while
            // reporting takes the path below.
            QX_LOG_ERROR(qx_exception_text(e));
            ::_exit(qx_proto_error_of(e));
        } catch (...) {
            QX_LOG_ERROR("Unexpected exception");
            ::_exit(kz::EC_UNEXPECTED_ERROR);
        }
    } catch (const std::bad_alloc&) {
        qx_log_t::log_no_memory();
        ::_exit(kz::EC_NO_MEMORY);
    } catch (...) {
    }
    ::_exit(kz::EC_UNEXPECTED_ERROR);
}

void install_protobuf_log_handler()
{
    google::protobuf::SetLogHandler(protobuf_log_handler);
}

void protobuf_log_handler(google::protobuf::LogLevel level, const char* /*filename*/,
                          int /*line*/, const std::string& message)
{
    static const std::string large_message = "Reading dangerously large protocol message.";
    int log_level = qx_log_t::error;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        log_level = qx_log_t::info;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        // The frame limit already bounds every message; this warning is noise.
        if (message.compare(0, large_message.size(), large_message) == 0)
            return;
        log_level = qx_log_t::warning;
        break;
    default:
        break;
    }
    QX_LOG(log_level, message);
}
