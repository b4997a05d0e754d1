#pragma once
// The syslog sink: lines go to the system logger with the configured
// identity, the process id and the facility.
#include <string>

#include "framework/qx_log.hpp"

class qx_syslog_log_t : public qx_log_t {
public:
    // The system logger's calls. Tests replace them to see what would be
    // sent; the defaults call openlog(), syslog(priority, "%s", text) and
    // closelog().
    struct calls_t {
        void (*openlog)(const char* ident, int option, int facility);
        void (*syslog)(int priority, const char* text);
        void (*closelog)();
    };
    static calls_t calls_;

    // `ident` is copied; null leaves the identity to the system logger.
    qx_syslog_log_t(int facility, const char* ident);
    ~qx_syslog_log_t() override;
    qx_syslog_log_t(const qx_syslog_log_t&) = delete;
    qx_syslog_log_t& operator=(const qx_syslog_log_t&) = delete;

    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int n, const std::string& text) override;
    void write_no_memory() override;

    // The syslog priority of a log level.
    static int priority_of(int level);

private:
    int facility;
    char* ident;
};
