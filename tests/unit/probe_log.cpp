// Exercises the process log in a fresh process: the facade is process-wide
// and its exit guard runs only at exit, so each scenario gets its own run.
// Usage: probe_log <scenario> [file]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include <fcntl.h>

#include "framework/qx_log.hpp"
#include "framework/qx_syslog_log.hpp"
#include "log.pb.h"

namespace {

// Only the after_exit scenario sets this; in the other scenarios the destructor of after_guard
// leaves at its first return.
bool log_after_exit = false;

// Constructed before the facade's statics (this object file is linked
// first), so destroyed after the exit guard has run.
struct after_guard_t {
    ~after_guard_t()
    {
        if (!log_after_exit)
            return;
        // printf still works this late, because exit() flushes the C streams after static
        // destructors have run.
        if (qx_log_t::state_ != qx_log_t::exiting)
            std::printf("ORDER: destroyed before the exit guard\n");
        QX_LOG_WARNING("after exit");
        qx_log_t::log_no_memory();
    }
} after_guard;

struct no_memory_t {};
// Throws as soon as it is streamed, so a scenario can make a message fail for lack of memory after
// "text" has already gone in.
std::ostream& operator<<(std::ostream& out, const no_memory_t&)
{
    throw std::bad_alloc();
    return out;
}

kz::Log log_record(kz::Log::LogType type)
{
    kz::Log record;
    record.set_type(type);
    return record;
}

kz::Log file_record(const char* path)
{
    kz::Log record = log_record(kz::Log::FILE);
    record.set_path(path);
    return record;
}

kz::Log stderr_record(bool show_timestamp)
{
    kz::Log record = log_record(kz::Log::STDERR);
    record.set_show_timestamp(show_timestamp);
    return record;
}

void print_openlog(const char* ident, int option, int facility)
{
    // printf's %s must not be given a null pointer, so a null ident is spelled out.
    std::printf("openlog %s %d %d\n", ident ? ident : "(null)", option, facility);
}

void print_syslog(int priority, const char* text)
{
    std::printf("syslog %d %s\n", priority, text);
}

void print_closelog()
{
    std::printf("closelog\n");
}

} // namespace

int main(int argc, char** argv)
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    const char* file = argc > 2 ? argv[2] : "";

    if (scenario == "replay") {
        QX_LOG_DEBUG("held debug");
        QX_LOG_INFO("held info");
        QX_LOG_WARNING("held warning");
        qx_log_t::log("held", 7, "second form");
        // The threshold moves only after four messages were logged without a sink, so the run
        // shows how it applies to held messages.
        qx_log_t::level_ = qx_log_t::notice;
        qx_log_t::set(qx_log_t::create_console());
        QX_LOG_NOTICE("after set");
        QX_LOG_INFO("below the threshold");
        // Held messages replayed a second time would show up after this second set().
        qx_log_t::set(qx_log_t::create_console());
        qx_log_t::log("name", 42, "second form");
    } else if (scenario == "never_set" || scenario == "never_set_warning") {
        QX_LOG_DEBUG("held debug");
        QX_LOG_WARNING("held warning");
        qx_log_t::log("held", 3, "second form");
        // Set after the messages are held; the level at exit is the only difference between the
        // two scenarios.
        if (scenario == "never_set_warning")
            qx_log_t::level_ = qx_log_t::warning;
    } else if (scenario == "nothing") {
    } else if (scenario == "after_exit") {
        qx_log_t::set(qx_log_t::create(file_record(file)));
        QX_LOG_NOTICE("before exit");
        log_after_exit = true;
    } else if (scenario == "no_memory") {
        qx_log_t::log_no_memory();
        // The same failing statement runs before and after set(), covering both the held and the
        // live path.
        QX_LOG_ERROR("text" << no_memory_t());
        qx_log_t::set(qx_log_t::create_console());
        QX_LOG_ERROR("text" << no_memory_t());
    } else if (scenario == "file") {
        QX_LOG_INFO("held info");
        qx_log_t::set(qx_log_t::create(file_record(file)));
        QX_LOG_NOTICE("live notice");
        qx_log_t::log("name", 5, "second form");
        QX_LOG_ERROR("text" << no_memory_t());
        // Shows whether the sink still takes messages after one has failed.
        QX_LOG_WARNING("last");
    } else if (scenario == "stderr_timestamp") {
        qx_log_t::set(qx_log_t::create(stderr_record(true)));
        QX_LOG_NOTICE("stamped");
        qx_log_t::set(qx_log_t::create(stderr_record(false)));
        QX_LOG_NOTICE("plain");
        // fcntl() gives -1 for a closed descriptor, so this tells whether replacing the first
        // stderr sink closed descriptor 2.
        std::printf("fd 2 %s\n", ::fcntl(2, F_GETFD) == -1 ? "closed" : "open");
    } else if (scenario == "auto_first") {
        QX_LOG_WARNING("held warning");
        std::printf("is_set %d\n", qx_log_t::is_set());
        qx_log_t::set(qx_log_t::create(log_record(kz::Log::AUTO)));
        std::printf("is_set %d\n", qx_log_t::is_set());
        QX_LOG_NOTICE("on the console");
    } else if (scenario == "auto_keeps") {
        qx_log_t::set(qx_log_t::create(file_record(file)));
        // Unlike auto_first, a sink is already in place when the AUTO record arrives.
        qx_log_t::set(qx_log_t::create(log_record(kz::Log::AUTO)));
        QX_LOG_NOTICE("still in the file");
    } else if (scenario == "syslog") {
        // Unbuffered, so that each printed line leaves at once and keeps its place among output
        // written to other streams.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        // Installed before the sink is created, so that its first openlog call is caught too.
        qx_syslog_log_t::calls_ = {print_openlog, print_syslog, print_closelog};
        QX_LOG_DEBUG("held debug");
        QX_LOG_ERROR("held error");
        qx_log_t::level_ = qx_log_t::info;
        kz::Log record = log_record(kz::Log::SYSLOG);
        record.set_ident("probe-ident");
        record.set_facility(kz::Log::LOCAL3);
        qx_log_t::set(qx_log_t::create(record));
        QX_LOG_INFO("live info");
        // This record has no ident or facility. create() returns before set() is entered, so the
        // printed lines show how the old sink's closelog falls against the new sink's openlog.
        qx_log_t::set(qx_log_t::create(log_record(kz::Log::SYSLOG)));
        QX_LOG_INFO("second sink");
        qx_log_t::set(qx_log_t::create_console());
    } else {
        std::fprintf(stdout, "unknown scenario\n");
        return 2;
    }
    return 0;
}
