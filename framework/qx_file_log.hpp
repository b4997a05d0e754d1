#pragma once
// The file sink: time-stamped lines with the process id, on a descriptor it
// may own (a log file) or borrow (descriptor 2).
#include <string>

#include "framework/qx_log.hpp"

class qx_file_log_t : public qx_log_t {
public:
    qx_file_log_t(int fd, bool owns_fd);
    ~qx_file_log_t() override;
    qx_file_log_t(const qx_file_log_t&) = delete;
    qx_file_log_t& operator=(const qx_file_log_t&) = delete;

    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int n, const std::string& text) override;
    void write_no_memory() override;

private:
    int fd;
    bool owns_fd;
    int pid;
};
