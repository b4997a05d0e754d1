/*
 * Puts each message on descriptor 2 as one line without a time stamp, built by line_of() and
 * written by write_line(), so open() has nothing to prepare.
 */
#include "framework/qx_console_log.hpp"

void qx_console_log_t::open()
{
}

void qx_console_log_t::write(int level, const std::string& text)
{
    write_line(2, line_of({level_name(level), ": ", text}));
}

void qx_console_log_t::write(const std::string& name, int n, const std::string& text)
{
    write_line(2, line_of({name, "-", std::to_string(n), ": ", text}));
}

void qx_console_log_t::write_no_memory()
{
    qx_write_no_memory(2);
}
