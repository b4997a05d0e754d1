#pragma once
// An exception that carries a suite error code.
#include <stdexcept>
#include <string>

#include "error.pb.h"

class qx_proto_exception_t : public std::runtime_error {
public:
    qx_proto_exception_t(kz::ErrorCode code, const std::string& text);
    // The record's text (qx_error_text) and its code.
    explicit qx_proto_exception_t(const kz::Error& error);
    ~qx_proto_exception_t() override;

    kz::ErrorCode code() const noexcept { return code_; }

private:
    kz::ErrorCode code_;
};
