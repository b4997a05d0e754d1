#include "framework/qx_console_log.hpp"

void qx_console_log_t::open()
{
}

void qx_console_log_t::write(int level, const std::string& text)
{
    write_line(2, std::string(level_name(level)) + ": " + text + "\n");
}

void qx_console_log_t::write(const std::string& name, int n, const std::string& text)
{
    write_line(2, name_number(name, n) + ": " + text + "\n");
}

void qx_console_log_t::write_no_memory()
{
    qx_write_no_memory(2);
}
