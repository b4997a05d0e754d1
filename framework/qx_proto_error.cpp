/*
 * Translates failures between Boost error codes, exceptions, suite codes and scan errors. An
 * exception is first reduced to an error_code by qx_error_code_of, and that code is then looked up
 * in constant tables by first_match, so the exception overloads add no mapping of their own. A
 * failure without a row ends as the unexpected error of the target enum. In the other direction,
 * qx_make_exception_ptr wraps a code or an error record into an exception that qx_error_code_of
 * can reduce again.
 */
#include "framework/qx_proto_error.hpp"

#include <cstddef>
#include <new>

#include <boost/system/system_error.hpp>

#include "framework/qx_enum_text.hpp"
#include "framework/qx_exception.hpp"
#include "framework/qx_proto_exception.hpp"

namespace kz {

const char* qx_proto_error_impl_t::name() const noexcept
{
    return "kz.Error";
}

// A number the enum does not define still gets a text: the category's name followed by the number.
std::string qx_proto_error_impl_t::message(int ev) const
{
    if (const google::protobuf::EnumValueDescriptor* value = ErrorCode_descriptor()->FindValueByNumber(ev))
        return qx_enum_value_text(value);
    return "kz.Error " + std::to_string(ev);
}

const boost::system::error_category& qx_proto_error_category()
{
    // Categories without an id compare by address, so each suite code must refer to this one
    // instance. A second one would make equal codes compare unequal.
    static const qx_proto_error_impl_t instance;
    return instance;
}

} // namespace kz

namespace {

namespace errc = boost::system::errc;

template <typename K, typename V>
struct row_t {
    K key;
    V value;
};

// The value of the first row whose key matches, else `otherwise`.
template <typename K, typename V, std::size_t N, typename Match>
V first_match(const row_t<K, V> (&rows)[N], Match match, V otherwise)
{
    for (const row_t<K, V>& row : rows) {
        if (match(row.key))
            return row.value;
    }
    return otherwise;
}

// The keys are generic conditions, so a system code matches through its portable meaning: EACCES
// equals permission_denied and gives EC_PERMISSION_DENIED. The success row turns a clear system
// code into EC_OK instead of the fallback.
const row_t<errc::errc_t, kz::ErrorCode> system_to_suite[] = {
    { errc::success, kz::EC_OK },
    { errc::permission_denied, kz::EC_PERMISSION_DENIED },
    { errc::operation_not_permitted, kz::EC_PERMISSION_DENIED },
    { errc::no_such_file_or_directory, kz::EC_NO_SUCH_ENTRY },
    { errc::not_a_directory, kz::EC_NOT_A_DIRECTORY },
    { errc::read_only_file_system, kz::EC_READ_ONLY_FS },
    { errc::invalid_argument, kz::EC_INVALID_ARGUMENT },
    { errc::file_exists, kz::EC_FILE_EXISTS },
    { errc::address_in_use, kz::EC_NAME_ALREADY_IN_USE },
    { errc::cross_device_link, kz::EC_CROSS_DEVICE_LINK },
};

// There is no row for success, so a clear system code comes out as SE_UNEXPECTED_ERROR; pass
// failures only.
const row_t<errc::errc_t, kz::ScanError> system_to_scan[] = {
    { errc::filename_too_long, kz::SE_NAME_TOO_LONG },
    { errc::no_such_file_or_directory, kz::SE_FILE_NOT_FOUND },
    { errc::not_a_directory, kz::SE_FILE_NOT_FOUND },
    { errc::permission_denied, kz::SE_NO_ACCESS },
    { errc::operation_not_permitted, kz::SE_NO_ACCESS },
};

// Going there and back can change an error: SE_NON_SUPPORTED_DISK becomes EC_NOT_A_DRIVE, which
// returns as SE_FILE_NOT_BLOCK_DEVICE.
const row_t<kz::ErrorCode, kz::ScanError> suite_to_scan[] = {
    { kz::EC_NO_SUCH_ENTRY, kz::SE_FILE_NOT_FOUND },
    { kz::EC_NOT_A_DRIVE, kz::SE_FILE_NOT_BLOCK_DEVICE },
    { kz::EC_NOT_A_REGULAR_FILE, kz::SE_FILE_NOT_REGULAR },
    { kz::EC_PERMISSION_DENIED, kz::SE_NO_ACCESS },
};

// Not the inverse of the table above.
const row_t<kz::ScanError, kz::ErrorCode> scan_to_suite[] = {
    { kz::SE_PATH_NOT_ABSOLUTE, kz::EC_NOT_ABSOLUTE_PATH },
    { kz::SE_FILE_NOT_FOUND, kz::EC_NO_SUCH_ENTRY },
    { kz::SE_FILE_NOT_REGULAR, kz::EC_NOT_A_REGULAR_FILE },
    { kz::SE_FILE_NOT_BLOCK_DEVICE, kz::EC_NOT_A_DRIVE },
    { kz::SE_NO_ACCESS, kz::EC_PERMISSION_DENIED },
    { kz::SE_UNPACKING_ERROR, kz::EC_UNPACKING_ERROR },
    { kz::SE_PASSWORD_PROTECTED, kz::EC_UNPACKING_ERROR },
    { kz::SE_ARCH_CRC_ERROR, kz::EC_UNPACKING_ERROR },
    { kz::SE_ARCH_INVALID_HEADER, kz::EC_UNPACKING_ERROR },
    { kz::SE_ARCH_INCOMPLETE, kz::EC_UNPACKING_ERROR },
    { kz::SE_CAN_NOT_BE_CURED, kz::EC_CAN_NOT_BE_CURED },
    { kz::SE_PACKER_LEVEL_LIMIT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_ARCHIVE_LEVEL_LIMIT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_MAIL_LEVEL_LIMIT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_CONTAINER_LEVEL_LIMIT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_COMPRESSION_LIMIT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_SCAN_TIMEOUT, kz::EC_SCAN_LIMIT_REACHED },
    { kz::SE_NON_SUPPORTED_DISK, kz::EC_NOT_A_DRIVE },
};

} // namespace

kz::ErrorCode qx_proto_error_of(const boost::system::error_code& ec)
{
    // The range check keeps an undefined number from being cast to the enum. Such a code equals no
    // generic condition either, so it falls through to EC_UNEXPECTED_ERROR.
    if (ec.category() == kz::qx_proto_error_category() && kz::ErrorCode_IsValid(ec.value()))
        return static_cast<kz::ErrorCode>(ec.value());
    return first_match(system_to_suite, [&](errc::errc_t c) { return ec == c; }, kz::EC_UNEXPECTED_ERROR);
}

kz::ErrorCode qx_proto_error_of(const std::exception& e)
{
    return qx_proto_error_of(qx_error_code_of(&e));
}

kz::ErrorCode qx_proto_error_of(const std::exception_ptr& p)
{
    return qx_proto_error_of(qx_error_code_of(p));
}

kz::ErrorCode qx_proto_error_of(kz::ScanError error)
{
    return first_match(scan_to_suite, [&](kz::ScanError e) { return e == error; }, kz::EC_UNEXPECTED_ERROR);
}

boost::system::error_code qx_error_code_of(const std::exception* e)
{
    if (!e)
        return kz::make_error_code(kz::EC_UNEXPECTED_ERROR);
    // The code is returned with its own category, so a later lookup can still match it against the
    // generic conditions.
    if (const boost::system::system_error* se = dynamic_cast<const boost::system::system_error*>(e))
        return se->code();
    if (const qx_proto_exception_t* pe = dynamic_cast<const qx_proto_exception_t*>(e))
        return kz::make_error_code(pe->code());
    if (const qx_exception_t* qe = dynamic_cast<const qx_exception_t*>(e))
        return qe->code();
    if (dynamic_cast<const std::bad_alloc*>(e))
        return kz::make_error_code(kz::EC_NO_MEMORY);
    return kz::make_error_code(kz::EC_UNEXPECTED_ERROR);
}

boost::system::error_code qx_error_code_of(const std::exception_ptr& p)
{
    if (!p)
        return kz::make_error_code(kz::EC_OK);
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown and the handlers sort
        // it by type. What they do not recognise, even a thrown int, is swallowed by the last one
        // and reaches the final return.
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        return kz::make_error_code(kz::EC_NO_MEMORY);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (const qx_exception_t& e) {
        return e.code();
    } catch (const qx_proto_exception_t& e) {
        return kz::make_error_code(e.code());
    } catch (...) {
    }
    return kz::make_error_code(kz::EC_UNEXPECTED_ERROR);
}

kz::ScanError qx_scan_error_of(const boost::system::error_code& ec)
{
    const kz::ScanError system = first_match(system_to_scan, [&](errc::errc_t c) { return ec == c; },
                                             kz::SE_UNEXPECTED_ERROR);
    // SE_UNEXPECTED_ERROR doubles as the "no match" mark. That works only while no row of
    // system_to_scan yields it.
    if (system != kz::SE_UNEXPECTED_ERROR)
        return system;
    // A suite code matches only the same category and value.
    return first_match(suite_to_scan, [&](kz::ErrorCode c) { return ec == kz::make_error_code(c); },
                       kz::SE_UNEXPECTED_ERROR);
}

kz::ScanError qx_scan_error_of(const std::exception* e)
{
    return qx_scan_error_of(qx_error_code_of(e));
}

std::string qx_error_text(const kz::Error& error)
{
    if (error.has_what())
        return error.what();
    return qx_enum_text(error.code());
}

void qx_fill_error(kz::Error& error, const boost::system::error_code& ec)
{
    error.set_code(qx_proto_error_of(ec));
    // The message comes from the original code and keeps what the mapping loses: EPERM and EACCES
    // both become EC_PERMISSION_DENIED, but their texts differ.
    error.set_what(ec.message());
}

void qx_fill_error(kz::Error& error, const std::exception& e)
{
    error.set_code(qx_proto_error_of(e));
    error.set_what(qx_exception_text(e));
}

void qx_fill_error(kz::Error& error, const std::exception_ptr& p)
{
    // An empty pointer holds no exception to describe: it is the clear code.
    if (!p) {
        // This stores EC_OK together with that code's display text, so the text field is set even
        // without a failure.
        qx_fill_error(error, qx_error_code_of(p));
        return;
    }
    error.set_code(qx_proto_error_of(p));
    error.set_what(qx_exception_text(p));
}

std::exception_ptr qx_make_exception_ptr(const boost::system::error_code& ec)
{
    if (!ec)
        return std::exception_ptr();
    return std::make_exception_ptr(boost::system::system_error(ec, ""));
}

std::exception_ptr qx_make_exception_ptr(const kz::Error& error)
{
    // Presence is tested separately because code() on an unset field returns the field's default,
    // which would pass for a reported code.
    if (!error.has_code() || error.code() == kz::EC_OK)
        return std::exception_ptr();
    // The exception keeps the record's code, so qx_error_code_of gives the same suite code back.
    return std::make_exception_ptr(qx_proto_exception_t(error));
}
