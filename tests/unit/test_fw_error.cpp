// The suite's error category and the conversions between system errors,
// exceptions, suite codes and scan errors.
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/qx_exception.hpp"
#include "framework/qx_proto_error.hpp"
#include "framework/qx_proto_exception.hpp"

namespace {

// Checks how failures are translated between system error codes, the suite's own codes, scan
// errors, exceptions and error records. Suite codes form an error category of their own, so they
// travel as ordinary error codes without being mistaken for system numbers. The tests go from
// codes and exceptions to suite codes and scan errors, then to records and texts, and finally back
// to exception pointers. Nearly all walk a table, and anything without a counterpart is expected
// to become the unexpected error.
boost::system::error_code sys(int e)
{
    return boost::system::error_code(e, boost::system::system_category());
}

// Casts without a check, so the tables can also hold numbers that no suite code has, such as 39
// and -1.
boost::system::error_code suite(int value)
{
    return kz::make_error_code(static_cast<kz::ErrorCode>(value));
}

// Names the category with the number, because the same value means different things in different
// categories.
std::string describe(const boost::system::error_code& ec)
{
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

TEST(FwErrorCategory, NameAndMessages)
{
    EXPECT_STREQ("kz.Error", kz::qx_proto_error_category().name());
    // Declared codes give their display text. Other numbers give the category name and the number,
    // so 39 reads "kz.Error 39".
    const struct {
        int value;
        const char* message;
    } rows[] = {
        { 107, "Process terminated by signal" },
        { 0, "Success" },
        { 37, "Mounting points are different" },
        { 28, "Read-only file system" },
        { 39, "kz.Error 39" },
        { -1, "kz.Error -1" },
        { 126, "kz.Error 126" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.message, kz::qx_proto_error_category().message(row.value));
        // Asks through an error code as well, which must lead to the same category and the same
        // text.
        EXPECT_EQ(row.message, suite(row.value).message());
    }
}

TEST(FwErrorCategory, SuiteCodesTravelAsErrorCodes)
{
    // Relies on the implicit conversion from the enumeration, so a suite code can be assigned
    // wherever an error code is expected.
    const boost::system::error_code ec = kz::EC_BAD_CONFIG;
    EXPECT_TRUE(kz::qx_proto_error_category() == ec.category());
    EXPECT_EQ(kz::EC_BAD_CONFIG, ec.value());
    EXPECT_EQ("Invalid configuration", ec.message());
    EXPECT_TRUE(ec == kz::make_error_condition(kz::EC_BAD_CONFIG));
    // EC_OK is zero, so the resulting error code tests as false like any other success.
    EXPECT_FALSE(kz::make_error_code(kz::EC_OK));
    // Equivalent to no generic condition, whatever the numbers.
    EXPECT_FALSE(kz::make_error_code(kz::EC_UNEXPECTED_ERROR) == boost::system::errc::operation_canceled);
    EXPECT_FALSE(kz::make_error_code(kz::EC_UNEXPECTED_ERROR) == boost::asio::error::operation_aborted);
    // Both sides have the value 0 and still differ, because the comparison takes the category into
    // account. Test for success through the boolean value, not by comparing with errc::success.
    EXPECT_FALSE(kz::make_error_code(kz::EC_OK) == boost::system::errc::success);
}

TEST(FwErrorConversion, ErrorCodeToSuiteCode)
{
    // Several system errors may share one suite code: EACCES and EPERM both mean permission
    // denied. Those without a counterpart, such as ECONNREFUSED and a cancelled operation, become
    // unexpected. A code already in the suite's category keeps its number if it is declared, so
    // 107 stays EC_APP_TERMINATED and is not looked up as a system error, while 39 and -1 become
    // unexpected.
    const struct {
        boost::system::error_code ec;
        kz::ErrorCode expected;
    } rows[] = {
        { sys(EACCES), kz::EC_PERMISSION_DENIED },
        { sys(EPERM), kz::EC_PERMISSION_DENIED },
        { sys(ENOENT), kz::EC_NO_SUCH_ENTRY },
        { sys(ENOTDIR), kz::EC_NOT_A_DIRECTORY },
        { sys(EROFS), kz::EC_READ_ONLY_FS },
        { sys(EINVAL), kz::EC_INVALID_ARGUMENT },
        { sys(EEXIST), kz::EC_FILE_EXISTS },
        { sys(EADDRINUSE), kz::EC_NAME_ALREADY_IN_USE },
        { sys(EXDEV), kz::EC_CROSS_DEVICE_LINK },
        { sys(ECONNREFUSED), kz::EC_UNEXPECTED_ERROR },
        { sys(ECANCELED), kz::EC_UNEXPECTED_ERROR },
        { boost::system::error_code(), kz::EC_OK },
        { boost::system::errc::make_error_code(boost::system::errc::permission_denied), kz::EC_PERMISSION_DENIED },
        { boost::asio::error::operation_aborted, kz::EC_UNEXPECTED_ERROR },
        { suite(0), kz::EC_OK },
        { suite(7), kz::EC_BAD_MESSAGE_SIZE },
        { suite(107), kz::EC_APP_TERMINATED },
        { suite(39), kz::EC_UNEXPECTED_ERROR },
        { suite(-1), kz::EC_UNEXPECTED_ERROR },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row.ec));
        EXPECT_EQ(row.expected, qx_proto_error_of(row.ec));
    }
}

TEST(FwErrorConversion, ExceptionToErrorCode)
{
    // Shows that classes derived from bad_alloc are recognised too, not just the exact type.
    struct derived_bad_alloc_t : std::bad_alloc {};
    // The exceptions are named objects because the table keeps pointers to them, so they must
    // outlive it.
    const boost::system::system_error refused(sys(ECONNREFUSED), "connect");
    const qx_proto_exception_t bad_config(kz::EC_BAD_CONFIG, "bad");
    const qx_exception_t aborted(boost::asio::error::operation_aborted, "aborted");
    const std::bad_alloc no_memory;
    const derived_bad_alloc_t derived_no_memory;
    const std::runtime_error plain("plain");
    // An exception that carries a code keeps it unchanged, category included: a refused connection
    // stays a system error here. One without a code, and a null pointer, give the unexpected
    // error.
    const struct {
        const char* name;
        const std::exception* e;
        boost::system::error_code expected;
    } rows[] = {
        { "null", nullptr, suite(kz::EC_UNEXPECTED_ERROR) },
        { "system_error", &refused, sys(ECONNREFUSED) },
        { "qx_proto_exception_t", &bad_config, suite(kz::EC_BAD_CONFIG) },
        { "qx_exception_t", &aborted, boost::asio::error::operation_aborted },
        { "bad_alloc", &no_memory, suite(kz::EC_NO_MEMORY) },
        { "derived bad_alloc", &derived_no_memory, suite(kz::EC_NO_MEMORY) },
        { "runtime_error", &plain, suite(kz::EC_UNEXPECTED_ERROR) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, qx_error_code_of(row.e));
        // Converting the exception directly must agree with going through its error code. A null
        // pointer cannot be dereferenced, so that row compares with the fixed result.
        EXPECT_EQ(qx_proto_error_of(row.expected), row.e ? qx_proto_error_of(*row.e) : kz::EC_UNEXPECTED_ERROR);
    }
}

TEST(FwErrorConversion, ExceptionPointerToErrorCode)
{
    // An empty exception_ptr means that nothing was thrown and gives EC_OK, unlike the null
    // exception pointer in the previous test. Thrown values that are not exceptions are
    // unexpected, and that includes a bare kz::ErrorCode, whose own number is not used.
    const struct {
        const char* name;
        std::exception_ptr p;
        boost::system::error_code expected;
        kz::ErrorCode suite_code;
    } rows[] = {
        { "empty", std::exception_ptr(), suite(kz::EC_OK), kz::EC_OK },
        { "bad_alloc", std::make_exception_ptr(std::bad_alloc()), suite(kz::EC_NO_MEMORY), kz::EC_NO_MEMORY },
        { "system_error", std::make_exception_ptr(boost::system::system_error(sys(EACCES), "open")), sys(EACCES),
          kz::EC_PERMISSION_DENIED },
        { "qx_exception_t", std::make_exception_ptr(qx_exception_t(sys(EXDEV), "rename")), sys(EXDEV),
          kz::EC_CROSS_DEVICE_LINK },
        { "qx_proto_exception_t", std::make_exception_ptr(qx_proto_exception_t(kz::EC_APP_TERMINATED, "x")),
          suite(kz::EC_APP_TERMINATED), kz::EC_APP_TERMINATED },
        { "thrown kz::ErrorCode", std::make_exception_ptr(kz::EC_APP_TERMINATED), suite(kz::EC_UNEXPECTED_ERROR),
          kz::EC_UNEXPECTED_ERROR },
        { "thrown int", std::make_exception_ptr(5), suite(kz::EC_UNEXPECTED_ERROR), kz::EC_UNEXPECTED_ERROR },
        { "runtime_error", std::make_exception_ptr(std::runtime_error("x")), suite(kz::EC_UNEXPECTED_ERROR),
          kz::EC_UNEXPECTED_ERROR },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, qx_error_code_of(row.p));
        // Here the code has been reduced to the suite's range: EXDEV comes out as
        // EC_CROSS_DEVICE_LINK, while the line above keeps the system error.
        EXPECT_EQ(row.suite_code, qx_proto_error_of(row.p));
    }
}

TEST(FwErrorConversion, ErrorCodeToScanError)
{
    // ENOTDIR counts as file not found, but EC_NOT_A_DIRECTORY is unexpected. Converting a system
    // error to a suite code first would therefore change the answer. Success has no scan error to
    // stand for it and also gives SE_UNEXPECTED_ERROR, so call this only for real failures.
    const struct {
        boost::system::error_code ec;
        kz::ScanError expected;
    } rows[] = {
        { sys(ENAMETOOLONG), kz::SE_NAME_TOO_LONG },
        { sys(ENOENT), kz::SE_FILE_NOT_FOUND },
        { sys(ENOTDIR), kz::SE_FILE_NOT_FOUND },
        { sys(EACCES), kz::SE_NO_ACCESS },
        { sys(EPERM), kz::SE_NO_ACCESS },
        { sys(EROFS), kz::SE_UNEXPECTED_ERROR },
        { suite(kz::EC_NO_SUCH_ENTRY), kz::SE_FILE_NOT_FOUND },
        { suite(kz::EC_NOT_A_DRIVE), kz::SE_FILE_NOT_BLOCK_DEVICE },
        { suite(kz::EC_NOT_A_REGULAR_FILE), kz::SE_FILE_NOT_REGULAR },
        { suite(kz::EC_PERMISSION_DENIED), kz::SE_NO_ACCESS },
        { suite(kz::EC_NOT_A_DIRECTORY), kz::SE_UNEXPECTED_ERROR },
        { suite(kz::EC_BAD_MESSAGE_SIZE), kz::SE_UNEXPECTED_ERROR },
        { suite(kz::EC_OK), kz::SE_UNEXPECTED_ERROR },
        { boost::system::error_code(), kz::SE_UNEXPECTED_ERROR },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row.ec));
        EXPECT_EQ(row.expected, qx_scan_error_of(row.ec));
    }
    const boost::system::system_error missing(sys(ENOENT), "stat");
    EXPECT_EQ(kz::SE_FILE_NOT_FOUND, qx_scan_error_of(&missing));
    // The cast selects the overload for exceptions, which a bare nullptr would not name.
    EXPECT_EQ(kz::SE_UNEXPECTED_ERROR, qx_scan_error_of(static_cast<const std::exception*>(nullptr)));
}

TEST(FwErrorConversion, ScanErrorToSuiteCode)
{
    // Lists the scan errors that have a suite code of their own. Several share one, such as the
    // level limits and the timeout, which all become EC_SCAN_LIMIT_REACHED, so the original scan
    // error cannot be recovered from the result.
    const struct {
        kz::ScanError error;
        kz::ErrorCode expected;
    } listed[] = {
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
    // Every other number, declared or not, is unexpected: SE_NAME_TOO_LONG,
    // SE_ARCH_NO_MEMORY and SE_UNEXPECTED_ERROR among them.
    for (int number = -2; number <= 130; ++number) {
        SCOPED_TRACE(number);
        // The default for numbers that are not in the list. A scan error that gains a mapping must
        // be added above, or this loop fails at its number.
        kz::ErrorCode expected = kz::EC_UNEXPECTED_ERROR;
        for (const auto& row : listed) {
            if (row.error == number)
                expected = row.expected;
        }
        EXPECT_EQ(expected, qx_proto_error_of(static_cast<kz::ScanError>(number)));
    }
}

TEST(FwErrorConversion, ErrorText)
{
    // The record's own text wins whenever it is present, even if it is empty. Without it the text
    // of the code is used, and a record with nothing set reads as "Success".
    const struct {
        const char* name;
        bool has_code;
        kz::ErrorCode code;
        const char* what;
        const char* expected;
    } rows[] = {
        { "code only", true, kz::EC_PERMISSION_DENIED, nullptr, "Permission denied" },
        { "code and what", true, kz::EC_PERMISSION_DENIED, "open: /x", "open: /x" },
        { "empty what", true, kz::EC_BAD_CONFIG, "", "" },
        { "nothing set", false, kz::EC_OK, nullptr, "Success" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kz::Error error;
        // Fields are set only when the row asks for it, because being absent and being set to the
        // default are different cases.
        if (row.has_code)
            error.set_code(row.code);
        if (row.what)
            error.set_what(row.what);
        EXPECT_EQ(row.expected, qx_error_text(error));
        // An exception built from the record must show the same text, and report EC_OK when the
        // record had no code.
        const qx_proto_exception_t e(error);
        EXPECT_STREQ(row.expected, e.what());
        EXPECT_EQ(row.code, e.code());
    }
}

TEST(FwErrorConversion, FillError)
{
    // The system's wording differs between platforms, so the expected text is taken from the error
    // code at run time.
    const boost::system::error_code denied = sys(EACCES);
    const std::runtime_error connect("boost::asio::connect: x");
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the rows cannot capture anything and build
        // their errors themselves.
        void (*fill)(kz::Error&);
        kz::ErrorCode code;
        std::string what;
    } rows[] = {
        { "system error code", [](kz::Error& e) { qx_fill_error(e, sys(EACCES)); }, kz::EC_PERMISSION_DENIED,
          denied.message() },
        { "suite error code", [](kz::Error& e) { qx_fill_error(e, kz::make_error_code(kz::EC_APP_TERMINATED)); },
          kz::EC_APP_TERMINATED, "Process terminated by signal" },
        { "exception", [](kz::Error& e) { qx_fill_error(e, std::runtime_error("boost::asio::connect: x")); },
          kz::EC_UNEXPECTED_ERROR, "connect: x" },
        { "bad_alloc", [](kz::Error& e) { qx_fill_error(e, std::bad_alloc()); }, kz::EC_NO_MEMORY,
          "Not enough memory" },
        { "pointer to a thrown code",
          [](kz::Error& e) { qx_fill_error(e, std::make_exception_ptr(kz::EC_APP_TERMINATED)); },
          kz::EC_UNEXPECTED_ERROR, "ErrorCode: Process terminated by signal" },
        { "pointer to a system error",
          [](kz::Error& e) {
              qx_fill_error(e, std::make_exception_ptr(boost::system::system_error(sys(ENOENT), "boost::x::stat")));
          },
          kz::EC_NO_SUCH_ENTRY, "stat: " + sys(ENOENT).message() },
        { "empty pointer", [](kz::Error& e) { qx_fill_error(e, std::exception_ptr()); }, kz::EC_OK, "Success" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kz::Error error;
        // Starts from a filled record to prove that both fields are replaced, also when there was
        // no error at all.
        error.set_code(kz::EC_BAD_CONFIG);
        error.set_what("previous");
        row.fill(error);
        // The code must be present even when it is EC_OK, so a reader can tell a filled record
        // from an untouched one.
        EXPECT_TRUE(error.has_code());
        EXPECT_EQ(row.code, error.code());
        EXPECT_TRUE(error.has_what());
        EXPECT_EQ(row.what, error.what());
    }
}

TEST(FwErrorConversion, MakeExceptionPointerFromErrorCode)
{
    // Success in either category gives an empty pointer, so the result can be tested directly for
    // failure.
    EXPECT_FALSE(qx_make_exception_ptr(boost::system::error_code()));
    EXPECT_FALSE(qx_make_exception_ptr(kz::make_error_code(kz::EC_OK)));
    const boost::system::error_code codes[] = { kz::make_error_code(kz::EC_APP_TERMINATED), sys(EACCES) };
    for (const boost::system::error_code& ec : codes) {
        SCOPED_TRACE(describe(ec));
        const std::exception_ptr p = qx_make_exception_ptr(ec);
        // Rethrowing an empty pointer is undefined, so the test has to stop here if there is none.
        ASSERT_TRUE(p);
        try {
            std::rethrow_exception(p);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(ec, e.code());
            // The exception adds no prefix of its own; its text is exactly the message of the
            // code.
            EXPECT_EQ(ec.message(), e.what());
        } catch (...) {
            // Turns a wrong exception type into a test failure that names the reason.
            ADD_FAILURE() << "not a boost::system::system_error";
        }
    }
}

TEST(FwErrorConversion, MakeExceptionPointerFromRecord)
{
    // The code alone decides whether there is an exception. Without one, or with EC_OK, the text
    // is ignored and the pointer is empty. Otherwise the text is used as it stands, or the message
    // of the code if there is none.
    const struct {
        const char* name;
        bool has_code;
        kz::ErrorCode code;
        const char* what;
        const char* expected; // null: no exception
    } rows[] = {
        { "no code", false, kz::EC_OK, "ignored", nullptr },
        { "EC_OK", true, kz::EC_OK, "ignored", nullptr },
        { "code only", true, kz::EC_BAD_CONFIG, nullptr, "Invalid configuration" },
        { "code and what", true, kz::EC_BAD_CONFIG, "port: bad", "port: bad" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        kz::Error error;
        if (row.has_code)
            error.set_code(row.code);
        if (row.what)
            error.set_what(row.what);
        const std::exception_ptr p = qx_make_exception_ptr(error);
        if (!row.expected) {
            EXPECT_FALSE(p);
            continue;
        }
        ASSERT_TRUE(p);
        try {
            // The exception must be of the suite's own type, where the previous test expects a
            // boost::system::system_error for a plain error code.
            std::rethrow_exception(p);
        } catch (const qx_proto_exception_t& e) {
            EXPECT_EQ(row.code, e.code());
            EXPECT_STREQ(row.expected, e.what());
        } catch (...) {
            ADD_FAILURE() << "not a qx_proto_exception_t";
        }
    }
}

} // namespace
