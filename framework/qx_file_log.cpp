/*
 * Writes log lines that start with local time to a descriptor handed over already open, which is
 * why open() is empty. Each write formats the time into a buffer on the stack, joins the pieces
 * with line_of() and passes the line to write_line(), which serialises output. The destructor
 * closes the descriptor only if this sink owns it.
 */
#include "framework/qx_file_log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace {

// Local time as "2016-Jan-05 07:03:09"; the month names are fixed English
// whatever the locale. Written into `text`, so that a line costs one
// allocation.
std::string_view timestamp(char (&text)[48])
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local;
    // A failed conversion gives a fixed text of the same shape, so the message itself is still
    // logged.
    if (localtime_r(&now, &local) == nullptr)
        return "0000-Jan-01 00:00:00";
    // tm_year counts from 1900 and tm_mon from 0: 116 and 0 give "2016-Jan". The remainder keeps
    // the table index in range.
    const int length = std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d",
                                     local.tm_year + 1900, months[local.tm_mon % 12], local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec);
    if (length < 0)
        return "0000-Jan-01 00:00:00";
    // snprintf returns the length it wanted to write, which can exceed the buffer, so the view is
    // capped at what was stored.
    return std::string_view(text, std::min<std::size_t>(std::size_t(length), sizeof text - 1));
}

} // namespace

// The process id is read once here and repeated in later lines.
qx_file_log_t::qx_file_log_t(int fd, bool owns_fd)
    : fd(fd), owns_fd(owns_fd), pid(static_cast<int>(::getpid()))
{
}

qx_file_log_t::~qx_file_log_t()
{
    if (owns_fd && fd >= 0)
        ::close(fd);
}

void qx_file_log_t::open()
{
}

void qx_file_log_t::write(int level, const std::string& text)
{
    // The view from timestamp() may point into this array, so it must live until the line is
    // built.
    char stamp[48];
    write_line(fd, line_of({timestamp(stamp), " [", std::to_string(pid), "] ", level_name(level), ": ",
                            text}));
}

void qx_file_log_t::write(const std::string& name, int n, const std::string& text)
{
    char stamp[48];
    write_line(fd, line_of({timestamp(stamp), " [", name, "-", std::to_string(n), "] ", text}));
}

void qx_file_log_t::write_no_memory()
{
    qx_write_no_memory(fd);
}
