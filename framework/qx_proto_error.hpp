#pragma once
// The suite's error codes as a Boost.System error category, and the
// conversions between system errors, exceptions, suite codes and scan errors.
// None of these throws, except for lack of memory while building a string.
#include <exception>
#include <string>

#include <boost/system/error_code.hpp>

#include "error.pb.h"
#include "scan_report.pb.h"

namespace kz {

// The category of kz::ErrorCode values; its messages are their display texts.
// It overrides nothing else, so a suite code is equivalent only to the
// condition of the same value in this same category.
class qx_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};

const boost::system::error_category& qx_proto_error_category();

inline boost::system::error_code make_error_code(ErrorCode code)
{
    return boost::system::error_code(static_cast<int>(code), qx_proto_error_category());
}

inline boost::system::error_condition make_error_condition(ErrorCode code)
{
    return boost::system::error_condition(static_cast<int>(code), qx_proto_error_category());
}

} // namespace kz

namespace boost { namespace system {
template <> struct is_error_code_enum<kz::ErrorCode> { static const bool value = true; };
} } // namespace boost::system

// Error code to suite code: a valid suite code passes unchanged, system
// errors go through their generic conditions, anything else is
// EC_UNEXPECTED_ERROR.
kz::ErrorCode qx_proto_error_of(const boost::system::error_code& ec);
kz::ErrorCode qx_proto_error_of(const std::exception& e);
kz::ErrorCode qx_proto_error_of(const std::exception_ptr& p);
// Scan error to suite code; the two directions are not inverse.
kz::ErrorCode qx_proto_error_of(kz::ScanError error);

// A null exception is EC_UNEXPECTED_ERROR; an empty pointer is EC_OK.
boost::system::error_code qx_error_code_of(const std::exception* e);
boost::system::error_code qx_error_code_of(const std::exception_ptr& p);

// The failure of one object of a scan.
kz::ScanError qx_scan_error_of(const boost::system::error_code& ec);
kz::ScanError qx_scan_error_of(const std::exception* e);

// `what` when set (even empty), else the display text of `code`.
std::string qx_error_text(const kz::Error& error);

// Replace both fields of `error` with the failure given.
void qx_fill_error(kz::Error& error, const boost::system::error_code& ec);
void qx_fill_error(kz::Error& error, const std::exception& e);
void qx_fill_error(kz::Error& error, const std::exception_ptr& p);

// An empty pointer for a clear code or a kz::Error without a code or with
// EC_OK; else a boost::system::system_error, or a qx_proto_exception_t.
std::exception_ptr qx_make_exception_ptr(const boost::system::error_code& ec);
std::exception_ptr qx_make_exception_ptr(const kz::Error& error);
