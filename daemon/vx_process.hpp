#pragma once
// The process's exit paths and last-resort handlers, used by main.
#include <string>

#include <google/protobuf/stubs/logging.h>

// Answers help and version, or refuses to run; exits, or throws a
// command-line error.
[[noreturn]] void run_command_line(const char* name, const char* version, int argc, char** argv);
// Logs the exit line (when Notice passes the threshold) and exits.
[[noreturn]] void exit_with_status(int status);

void install_terminate_handler();
[[noreturn]] void terminate_handler();
[[noreturn]] void report_unexpected_exception();

void install_protobuf_log_handler();
void protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message);
