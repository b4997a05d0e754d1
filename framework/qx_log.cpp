/*
 * Routes log lines according to a state: held in memory until set() installs a sink, then passed
 * to that sink, and written straight to descriptor 2 once static destruction has begun. Lines held
 * at the switch are replayed by set(), or by the guard's destructor if no sink was ever set.
 * create() picks a sink from the configuration, and the shown sinks build their lines with
 * line_of() and write them under one lock through write_line(). The functions at the end do the
 * raw output and also serve when memory has run out.
 */
#include "framework/qx_log.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "framework/qx_console_log.hpp"
#include "framework/qx_file_log.hpp"
#include "framework/qx_syslog_log.hpp"
#include "log.pb.h"

const qx_log_t::level_t qx_log_t::debug;
const qx_log_t::level_t qx_log_t::info;
const qx_log_t::level_t qx_log_t::notice;
const qx_log_t::level_t qx_log_t::warning;
const qx_log_t::level_t qx_log_t::error;

// The lowest level that is let through; larger numbers are more severe.
int qx_log_t::level_ = 0;
qx_log_t::state_t qx_log_t::state_ = qx_log_t::buffering;

// All in this one file, constructed in this order and destroyed in reverse:
// at exit the guard flushes first, then the installed sink is released
// (closing a log file or the system logger), then the list and the lock.
boost::mutex qx_log_t::mutex_;
std::vector<std::pair<qx_log_t::level_t, std::string> > qx_log_t::pending_;
std::shared_ptr<qx_log_t> qx_log_t::sink_;
qx_log_t::log_static_guard_t qx_log_t::guard_;

qx_log_t::log_static_guard_t::~log_static_guard_t()
{
    // Must come before the flush: while buffering, log() would append to the very vector the loop
    // walks.
    state_ = exiting;
    try {
        if (!pending_.empty()) {
            // Sent as a debug line, so it shows only if level_ admits that level.
            log(debug, "Flushing log...");
            for (const auto& entry : pending_)
                log(entry.first, entry.second);
            pending_.clear();
        }
    } catch (const std::bad_alloc&) {
        qx_write_no_memory(2);
    }
}

void qx_log_t::log(int level, const std::string& text)
{
    switch (state_) {
    case buffering:
        // Lines are held whatever their level, because level_ may still change; the threshold is
        // applied when they are replayed.
        pending_.emplace_back(level, text);
        break;
    case installed:
        // No level test here: once a sink is installed, whatever reaches this call is written.
        sink_->write(level, text);
        break;
    case exiting:
        if (level >= level_)
            qx_write_all(2, line_of({level_name(level), ": ", text}));
        break;
    }
}

// Without a sink the name becomes part of the text, and the line goes out as an error so that the
// threshold does not drop it: name "job" and number 3 give "Error: job-3: text".
void qx_log_t::log(const std::string& name, int n, const std::string& text)
{
    if (state_ == installed)
        sink_->write(name, n, text);
    else
        log(error, name_number(name, n) + ": " + text);
}

void qx_log_t::log_no_memory()
{
    if (state_ == installed)
        sink_->write_no_memory();
    else
        qx_write_no_memory(2);
}

// Installs the sink under the lock, then replays the held lines after releasing it, since mutex_
// is not recursive and write_line() locks it again.
void qx_log_t::set(const std::shared_ptr<qx_log_t>& sink)
{
    {
        boost::mutex::scoped_lock lock(mutex_);
        // No sink (AUTO or an unknown type) keeps the one installed; the
        // first time, the console takes the held lines.
        if (sink || !sink_) {
            // The previous sink goes here, so it is closed before the new
            // one is opened.
            sink_ = sink ? sink : create_console();
            sink_->open();
        }
        // Set before the replay, so that log() writes to the sink instead of adding to pending_
        // during the loop. If open() throws, this line is not reached and the held lines stay.
        state_ = installed;
    }
    // The sinks take mutex_ themselves.
    for (const auto& entry : pending_)
        if (entry.first >= level_)
            log(entry.first, entry.second);
    // Swapping with an empty vector also frees the storage, which clear() would keep, and leaves
    // the exit guard nothing to repeat.
    std::vector<std::pair<level_t, std::string> >().swap(pending_);
}

bool qx_log_t::is_set()
{
    boost::mutex::scoped_lock lock(mutex_);
    return static_cast<bool>(sink_);
}

namespace {

int syslog_facility(kz::Log::LogFacility facility)
{
    switch (facility) {
    case kz::Log::USER: return LOG_USER;
    case kz::Log::MAIL: return LOG_MAIL;
    case kz::Log::LOCAL0: return LOG_LOCAL0;
    case kz::Log::LOCAL1: return LOG_LOCAL1;
    case kz::Log::LOCAL2: return LOG_LOCAL2;
    case kz::Log::LOCAL3: return LOG_LOCAL3;
    case kz::Log::LOCAL4: return LOG_LOCAL4;
    case kz::Log::LOCAL5: return LOG_LOCAL5;
    case kz::Log::LOCAL6: return LOG_LOCAL6;
    case kz::Log::LOCAL7: return LOG_LOCAL7;
    // Values not listed, including ones unknown to this code, are logged as a daemon's.
    default: return LOG_DAEMON;
    }
}

std::shared_ptr<qx_log_t> create_file_log(const std::string& path)
{
    // A NUL inside the path would silently open a different file.
    int fd = -1;
    // The error reported when the path holds a NUL and open() is never called.
    int err = EINVAL;
    if (path.find('\0') == std::string::npos) {
        // O_APPEND puts each write at the current end of the file, even if other processes write
        // to it too; O_CLOEXEC keeps the descriptor from programs started by exec.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // Saved at once, because later calls may change errno.
        err = errno;
    }
    if (fd < 0)
        throw boost::filesystem::filesystem_error(
            "Cannot create log", path,
            boost::system::error_code(err, boost::system::system_category()));
    // Until the sink exists nothing owns the descriptor, so a failed allocation has to close it
    // here.
    try {
        return std::make_shared<qx_file_log_t>(fd, true);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

} // namespace

// Gives null for a type that names no sink, which set() takes as "keep the current one". Throws if
// a log file cannot be opened.
std::shared_ptr<qx_log_t> qx_log_t::create(const kz::Log& log)
{
    switch (log.type()) {
    case kz::Log::SYSLOG:
        return std::make_shared<qx_syslog_log_t>(
            syslog_facility(log.facility()), log.has_ident() ? log.ident().c_str() : nullptr);
    case kz::Log::FILE:
        return create_file_log(log.path());
    case kz::Log::STDERR:
        // The file sink supplies the time stamp; it borrows descriptor 2 and so does not close it.
        if (log.show_timestamp())
            return std::make_shared<qx_file_log_t>(2, false);
        return create_console();
    default:
        return std::shared_ptr<qx_log_t>();
    }
}

std::shared_ptr<qx_log_t> qx_log_t::create_console()
{
    return std::make_shared<qx_console_log_t>();
}

int qx_log_t::level_of(kz::LogLevel level)
{
    switch (level) {
    case kz::LOG_LEVEL_DEBUG: return debug;
    case kz::LOG_LEVEL_INFO: return info;
    case kz::LOG_LEVEL_NOTICE: return notice;
    case kz::LOG_LEVEL_WARNING: return warning;
    default: return error;
    }
}

const char* qx_log_t::level_name(int level)
{
    switch (level) {
    case debug: return "Debug";
    case info: return "Info";
    case notice: return "Notice";
    case warning: return "Warning";
    case error: return "Error";
    default: return "Unknown";
    }
}

// The match is exact, case included, and anything unrecognised means error: "warning" gives error,
// "Warning" gives warning.
int qx_log_t::parse_level(const char* name)
{
    static const char* const names[] = {"Debug", "Info", "Notice", "Warning"};
    if (name == nullptr)
        return error;
    // The level is also the index into names, so the levels below error must run from 0 in the
    // order of that table.
    for (int level = debug; level < error; ++level)
        if (std::strcmp(name, names[level]) == 0)
            return level;
    return error;
}

// The lock spans the whole line, so lines from several threads do not mix even when one takes
// several writes. A failed write is ignored.
void qx_log_t::write_line(int fd, const std::string& line)
{
    boost::mutex::scoped_lock lock(mutex_);
    qx_write_all(fd, line);
}

std::string qx_log_t::name_number(const std::string& name, int n)
{
    return name + "-" + std::to_string(n);
}

// Adds up the lengths first so that the line needs at most one allocation: "Info", ": " and "up"
// take 4 + 2 + 2 bytes plus 1 for the newline, 9 in all. The pieces are views and must outlive the
// call.
std::string qx_log_t::line_of(std::initializer_list<std::string_view> pieces)
{
    std::size_t size = 1;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string line;
    line.reserve(size);
    for (std::string_view piece : pieces)
        line.append(piece.data(), piece.size());
    line += '\n';
    return line;
}

// Repeats write() until all bytes are out, since one call may accept only part of them. The result
// is that of the last write(), not a total: 10 bytes taken as 6 and then 4 return 4. An error
// returns -1 with errno set, and size 0 returns 0.
int qx_write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    ssize_t result = 0;
    while (size > 0) {
        result = ::write(fd, p, size);
        if (result < 0 && errno == EINTR)
            continue;  // the same bytes again, from the same offset
        // A result of 0 also ends the loop, which could otherwise spin without progress.
        if (result <= 0)
            break;
        p += result;
        size -= static_cast<std::size_t>(result);
    }
    return static_cast<int>(result);
}

int qx_write_all(int fd, const std::string& text)
{
    return qx_write_all(fd, text.data(), text.size());
}

void qx_write_no_memory(int fd)
{
    // A static array, so that this message needs no memory from the heap; the size below leaves
    // out its final NUL.
    static const char text[] = "Error: Not enough memory\n";
    qx_write_all(fd, text, sizeof text - 1);
}
