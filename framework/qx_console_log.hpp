#pragma once
// The console sink: plain "Level: text" lines on descriptor 2.
#include <string>

#include "framework/qx_log.hpp"

class qx_console_log_t : public qx_log_t {
public:
    void open() override;
    void write(int level, const std::string& text) override;
    void write(const std::string& name, int n, const std::string& text) override;
    void write_no_memory() override;
};
