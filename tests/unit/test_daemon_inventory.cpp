// The application object's configuration slot, called directly: the level
// and sink a configuration selects, and a failed configuration that leaves
// the configuration store as it was.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "framework/qx_log.hpp"
#include "framework/qx_syslog_log.hpp"

#include "error.pb.h"
#include "vexad_config.pb.h"

namespace {

// What the syslog sink handed to openlog().
int opened = 0;
bool opened_without_ident = false;
// No real facility is negative, so -1 shows that openlog was never called.
int opened_facility = -1;

// Keeps only what the tests compare; the results go into globals because a plain function has no
// object to store them in.
void record_openlog(const char* ident, int /*option*/, int facility)
{
    ++opened;
    opened_without_ident = ident == nullptr;
    opened_facility = facility;
}

// These do nothing, so messages logged during a test do not reach the system log.
void ignore_syslog(int, const char*) {}
void ignore_closelog() {}

kz::VexadConfig parse(const std::string& text)
{
    kz::VexadConfig config;
    // gtest's ASSERT macros need a function that returns void, so a bad text is reported by an
    // exception, which fails the running test.
    if (!google::protobuf::TextFormat::ParseFromString(text, &config))
        throw std::runtime_error("bad test configuration: " + text);
    return config;
}

// An application object on a socket pair whose other end nobody reads.
class inventory_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        char dir_template[] = "/tmp/vx-inventory-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir = dir_template;
        // The application object works on fds[0]; the fixture itself closes only the other end.
        app.reset(new vx_inventory_t(fds[0]));
    }

    void TearDown() override
    {
        // The object goes first, while its peer socket and its directory still exist.
        app.reset();
        ::close(fds[1]);
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    int fds[2] = {-1, -1};
    std::string dir;
    std::unique_ptr<vx_inventory_t> app;
};

TEST_F(inventory_test, UnsetLevelAndLogMeanDebugAndSyslog)
{
    qx_syslog_log_t::calls_ = {record_openlog, ignore_syslog, ignore_closelog};
    // Starting from error makes the change to debug visible as the work of on_config().
    qx_log_t::level_ = qx_log_t::error;
    app->on_config(parse(""));
    EXPECT_EQ(qx_log_t::level_, qx_log_t::debug);
    EXPECT_NE(std::dynamic_pointer_cast<qx_syslog_log_t>(qx_log_t::sink_), nullptr);
    // The counter runs for the whole program and is not reset, so this expects that no earlier
    // test opened the syslog sink.
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(opened_without_ident);
    EXPECT_EQ(opened_facility, LOG_DAEMON);
}

TEST_F(inventory_test, LevelOutsideTheEnumerationMeansDebug)
{
    // log_level 9 on the wire: kept as an unknown field, the level unset.
    kz::VexadConfig config;
    // Wire bytes are used because the text parser refuses a number the enumeration lacks. The
    // length 2 is given explicitly.
    ASSERT_TRUE(config.ParseFromString(std::string("\x08\x09", 2)));
    qx_syslog_log_t::calls_ = {record_openlog, ignore_syslog, ignore_closelog};
    qx_log_t::level_ = qx_log_t::error;
    app->on_config(config);
    EXPECT_EQ(qx_log_t::level_, qx_log_t::debug);
}

TEST_F(inventory_test, FailedLogLeavesTheStoreAsItWas)
{
    // A configuration that works comes first, giving a known tag and a known sink to compare with
    // later.
    app->on_config(parse("log_level: LOG_LEVEL_ERROR actual_log { type: STDERR } endpoint { item { "
                         "tag: \"First_One\" vexad_socket { local: \"" + dir + "/s\" } } }"));
    const std::set<std::string> before = {"firstone"};
    ASSERT_EQ(app->get_config()->tags(), before);
    // Holding a reference keeps this sink alive, so a new sink cannot appear at the same address
    // and pass the comparison below.
    const std::shared_ptr<qx_log_t> sink = qx_log_t::sink_;
    try {
        // The log's directory does not exist, so opening the file fails, while the endpoint is
        // well formed; storing it before the log is set up would show as the tag "second".
        app->on_config(parse("log_level: LOG_LEVEL_ERROR actual_log { type: FILE path: \"" + dir
                             + "/no/such/dir/log\" } endpoint { item { tag: \"second\" "
                               "vexad_socket { local: \"" + dir + "/t\" } } }"));
        ADD_FAILURE() << "no exception";
    } catch (kz::ErrorCode code) {
        EXPECT_EQ(code, kz::EC_BAD_CONFIG);
    }
    EXPECT_EQ(app->get_config()->tags(), before);
    EXPECT_EQ(qx_log_t::sink_, sink);
    // The second endpoint's socket file must not exist either, so nothing was bound before the
    // failure.
    EXPECT_EQ(::access((dir + "/t").c_str(), F_OK), -1);
}

} // namespace
