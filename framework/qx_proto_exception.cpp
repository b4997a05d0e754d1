/*
 * Both constructors copy what they are given, so the exception can outlive the string or record it
 * was built from.
 */
#include "framework/qx_proto_exception.hpp"

#include "framework/qx_proto_error.hpp"

qx_proto_exception_t::qx_proto_exception_t(kz::ErrorCode code, const std::string& text)
    : std::runtime_error(text), code_(code)
{
}

qx_proto_exception_t::qx_proto_exception_t(const kz::Error& error)
    : std::runtime_error(qx_error_text(error)), code_(error.code())
{
}

qx_proto_exception_t::~qx_proto_exception_t()
{
}
