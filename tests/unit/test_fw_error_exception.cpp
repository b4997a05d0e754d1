// The text of an exception as logs and replies show it.
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "framework/qx_exception.hpp"
#include "framework/qx_proto_error.hpp"

namespace {

// Checks how an exception is turned into the text that a user sees. A caught exception goes
// through one overload, which returns a C string, and a stored exception pointer goes through
// another, which finds the type first. Both take a library's qualified function name off the
// front, replace the text of a plain std::bad_alloc and leave other texts as they are. This type
// overrides what(), so it shows that a class derived from std::bad_alloc keeps its own text.
struct own_bad_alloc_t : std::bad_alloc {
    const char* what() const noexcept override { return "own allocation failure"; }
};

// After "boost::" the segments that are made of identifier characters and end in "::" are dropped.
// In "boost::a-b::c" the hyphen ends the stripping at once, which leaves "a-b::c", while
// "boost::a_1::f2::" is used up completely. The opendir wording needs the exact
// directory_iterator::construct name with its colon: "constructor", or a further segment in
// between, gets the plain stripping. The match is case-sensitive and works at the start of the
// text alone.
TEST(FwExceptionText, TextOfWhat)
{
    const struct {
        const char* what;
        const char* expected;
    } rows[] = {
        { "boost::asio::connect: x", "connect: x" },
        { "boost::filesystem::directory_iterator::construct: No such file or directory: \"/x\"",
          "opendir: No such file or directory: \"/x\"" },
        { "boost::filesystem::directory_iterator::construct:", "opendir:" },
        { "boost::filesystem::directory_iterator::increment: x", "increment: x" },
        { "boost::filesystem::directory_iterator::constructor", "constructor" },
        { "boost::filesystem::directory_iterator::x::construct: y", "construct: y" },
        { "boost::filesystem::construct: y", "construct: y" },
        { "boost::", "" },
        { "boost::a::b::c:d", "c:d" },
        { "boost::a_1::f2::", "" },
        { "boost:::x", ":x" },
        { "boost::a:: b", " b" },
        { "boost::a-b::c", "a-b::c" },
        { "boost::\xc3\xa9::x", "\xc3\xa9::x" },
        { "boost:", "boost:" },
        { "Boost::asio::connect: x", "Boost::asio::connect: x" },
        { "x boost::asio::connect", "x boost::asio::connect" },
        { "connect: Connection refused", "connect: Connection refused" },
        { "", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::runtime_error e(row.what);
        EXPECT_STREQ(row.expected, qx_exception_text(e));
    }
}

TEST(FwExceptionText, RestPointsIntoWhat)
{
    const std::runtime_error e("boost::asio::connect: x");
    // EXPECT_EQ on two char pointers compares addresses, so this proves that the result is a tail
    // of what() and not a copy. Such a pointer is valid no longer than the exception it came from.
    EXPECT_EQ(e.what() + std::strlen("boost::asio::"), qx_exception_text(e));
    const std::runtime_error plain("connect: x");
    EXPECT_EQ(plain.what(), qx_exception_text(plain));
}

TEST(FwExceptionText, LibraryExceptions)
{
    const boost::system::system_error refused(
        boost::system::error_code(ECONNREFUSED, boost::system::system_category()), "connect");
    // The library puts "connect: " before the message without any namespace, so nothing is
    // stripped here.
    EXPECT_STREQ(refused.what(), qx_exception_text(refused));
    EXPECT_EQ(0, std::strncmp(refused.what(), "connect: ", 9));

    // unique_path fills each percent sign with a random hex digit, so the name is very unlikely to
    // exist and opening it must fail.
    const boost::filesystem::path missing =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vx-missing-%%%%-%%%%-%%%%");
    try {
        boost::filesystem::directory_iterator it(missing);
        ADD_FAILURE() << "no error for a missing directory";
    } catch (const boost::filesystem::filesystem_error& e) {
        const std::string what = e.what();
        const std::string head = "boost::filesystem::directory_iterator::construct:";
        // Pins the library's own wording, on which the opendir replacement depends. If another
        // library release words it differently, this line fails before the comparison below can
        // mislead.
        ASSERT_EQ(head, what.substr(0, head.size()));
        EXPECT_EQ("opendir:" + what.substr(head.size()), qx_exception_text(e));
    }
}

TEST(FwExceptionText, AllocationFailures)
{
    // The replacement goes by the exact type. std::bad_array_new_length derives from
    // std::bad_alloc as well, yet its own text must come through.
    const std::bad_alloc exact;
    EXPECT_STREQ("Not enough memory", qx_exception_text(exact));
    const own_bad_alloc_t own;
    EXPECT_STREQ("own allocation failure", qx_exception_text(own));
    const std::bad_array_new_length length;
    EXPECT_STREQ(length.what(), qx_exception_text(length));
}

// The opendir text is no tail of what(), so it needs storage of its own. One buffer shared by the
// threads would let the second call change the text that mine still points to.
TEST(FwExceptionText, OpendirTextBelongsToItsThread)
{
    const std::runtime_error first("boost::filesystem::directory_iterator::construct: first");
    const std::runtime_error second("boost::filesystem::directory_iterator::construct: second");
    const char* mine = qx_exception_text(first);
    std::string theirs;
    // The string copies the text while the other thread is still running, so no pointer into that
    // thread's storage is used after it ends.
    std::thread other([&] { theirs = qx_exception_text(second); });
    other.join();
    EXPECT_EQ("opendir: second", theirs);
    EXPECT_STREQ("opendir: first", mine);
    EXPECT_STREQ("opendir: second", qx_exception_text(second));
}

// The type of the stored object decides, not its value: 107 as a kz::ErrorCode gives the signal
// text, while 107 as an int is unexpected. A code without a text of its own, such as 39, is shown
// as its number. An empty pointer must be caught before any rethrow, because rethrowing it is
// undefined.
TEST(FwExceptionText, TextOfExceptionPointer)
{
    const struct {
        const char* name;
        std::exception_ptr p;
        const char* expected;
    } rows[] = {
        { "prefixed", std::make_exception_ptr(std::runtime_error("boost::asio::connect: x")), "connect: x" },
        { "opendir",
          std::make_exception_ptr(std::runtime_error("boost::filesystem::directory_iterator::construct: y")),
          "opendir: y" },
        { "bad_alloc", std::make_exception_ptr(std::bad_alloc()), "Not enough memory" },
        { "own bad_alloc", std::make_exception_ptr(own_bad_alloc_t()), "own allocation failure" },
        { "ErrorCode 107", std::make_exception_ptr(kz::EC_APP_TERMINATED), "ErrorCode: Process terminated by signal" },
        { "ErrorCode 39", std::make_exception_ptr(static_cast<kz::ErrorCode>(39)), "ErrorCode: 39" },
        { "int", std::make_exception_ptr(107), "Unexpected exception" },
        { "string", std::make_exception_ptr(std::string("text")), "Unexpected exception" },
        { "empty", std::exception_ptr(), "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, qx_exception_text(row.p));
    }
}

} // namespace
