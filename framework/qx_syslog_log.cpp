/*
 * Sends log lines to the system logger through a replaceable table of functions. The constructor
 * only copies the identity; open() hands it over with the facility, and the destructor closes the
 * logger before freeing it.
 */
#include "framework/qx_syslog_log.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include <syslog.h>

namespace {

void real_openlog(const char* ident, int option, int facility)
{
    ::openlog(ident, option, facility);
}

// The fixed format keeps percent signs in the text from being read as conversions.
void real_syslog(int priority, const char* text)
{
    ::syslog(priority, "%s", text);
}

void real_closelog()
{
    ::closelog();
}

} // namespace

qx_syslog_log_t::calls_t qx_syslog_log_t::calls_ = {real_openlog, real_syslog, real_closelog};

qx_syslog_log_t::qx_syslog_log_t(int facility, const char* ident)
    : facility(facility), ident(nullptr)
{
    if (ident != nullptr) {
        this->ident = ::strdup(ident);
        if (this->ident == nullptr)
            throw std::bad_alloc();
    }
}

qx_syslog_log_t::~qx_syslog_log_t()
{
    // The system logger keeps the identity pointer until closelog().
    calls_.closelog();
    std::free(ident);
}

void qx_syslog_log_t::open()
{
    calls_.openlog(ident, LOG_PID, facility);
}

void qx_syslog_log_t::write(int level, const std::string& text)
{
    calls_.syslog(priority_of(level), text.c_str());
}

void qx_syslog_log_t::write(const std::string& name, int n, const std::string& text)
{
    // This form carries no level, so it is sent as an error.
    calls_.syslog(LOG_ERR, (name_number(name, n) + ": " + text).c_str());
}

void qx_syslog_log_t::write_no_memory()
{
    calls_.syslog(LOG_ERR, "Error: Not enough memory");
}

// Values outside the named levels, negative ones included, are treated like error.
int qx_syslog_log_t::priority_of(int level)
{
    switch (level) {
    case debug: return LOG_DEBUG;
    case info: return LOG_INFO;
    case notice: return LOG_NOTICE;
    case warning: return LOG_WARNING;
    default: return LOG_ERR;
    }
}
