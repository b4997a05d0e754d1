// The syslog sink through its replaceable calls: what it would hand to the
// system logger, and in which order. No system logger is needed.
#include <string>
#include <vector>

#include <syslog.h>

#include <gtest/gtest.h>

#include "framework/qx_log.hpp"
#include "framework/qx_syslog_log.hpp"
#include "log.pb.h"

namespace {

// The three recorders below have no state of their own, so they append to this one list. That also
// keeps the order between different kinds of call, which the tests compare.
std::vector<std::string> calls;

void record_openlog(const char* ident, int option, int facility)
{
    // A null identity is legal for openlog, but a string cannot be built from a null pointer, so
    // it is spelled out.
    calls.push_back(std::string("openlog ") + (ident ? ident : "(null)") + " "
                    + std::to_string(option) + " " + std::to_string(facility));
}

void record_syslog(int priority, const char* text)
{
    calls.push_back("syslog " + std::to_string(priority) + " " + text);
}

void record_closelog()
{
    calls.push_back("closelog");
}

class syslog_sink_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = qx_syslog_log_t::calls_;
        qx_syslog_log_t::calls_ = {record_openlog, record_syslog, record_closelog};
        calls.clear();
    }
    void TearDown() override
    {
        // The console goes in while the recorders are still in place, so closing a syslog sink
        // left by a test is recorded and does not reach the system's closelog. Restoring the calls
        // first would break that.
        qx_log_t::set(qx_log_t::create_console());
        qx_syslog_log_t::calls_ = saved;
    }

    static std::string openlog_call(const char* ident, int facility)
    {
        return std::string("openlog ") + ident + " " + std::to_string(LOG_PID) + " "
               + std::to_string(facility);
    }

    qx_syslog_log_t::calls_t saved;
};

// Identity and facility stay unset, so a test that adds neither sees the defaults: a null identity
// and LOG_DAEMON.
kz::Log syslog_record()
{
    kz::Log record;
    record.set_type(kz::Log::SYSLOG);
    return record;
}

TEST_F(syslog_sink_test, FacilityOfTheRecord)
{
    struct row_t {
        const char* wire;  // the record's bytes after type SYSLOG
        int facility;
    };
    // Raw bytes can carry facility numbers the schema does not define, such as 4 and 18. Parsing
    // still succeeds, and the sink falls back to LOG_DAEMON, as it does for a record without a
    // facility.
    const row_t rows[] = {
        {"", LOG_DAEMON},          {"\x10\x01", LOG_DAEMON}, {"\x10\x02", LOG_USER},
        {"\x10\x03", LOG_MAIL},    {"\x10\x0a", LOG_LOCAL0}, {"\x10\x0d", LOG_LOCAL3},
        {"\x10\x11", LOG_LOCAL7},  {"\x10\x04", LOG_DAEMON}, {"\x10\x12", LOG_DAEMON},
    };
    for (const row_t& row : rows) {
        kz::Log record;
        ASSERT_TRUE(record.ParseFromString(std::string("\x08\x01", 2) + row.wire));
        calls.clear();
        // The sink is a temporary that dies at the end of this statement, which is why closelog is
        // already recorded when the calls are compared.
        qx_log_t::create(record)->open();
        EXPECT_EQ(std::vector<std::string>({openlog_call("(null)", row.facility), "closelog"}),
                  calls)
            << std::to_string(row.facility);
    }
    // The system's constants hold the facility number shifted left by three bits: 19 becomes 152,
    // 2 becomes 16 and 3 becomes 24.
    EXPECT_EQ(152, LOG_LOCAL3);
    EXPECT_EQ(16, LOG_MAIL);
    EXPECT_EQ(24, LOG_DAEMON);
}

TEST_F(syslog_sink_test, PrioritiesAndTexts)
{
    kz::Log record = syslog_record();
    record.set_ident("vexad-test");
    std::shared_ptr<qx_log_t> sink = qx_log_t::create(record);
    record.Clear();  // the sink keeps its own copy of the identity
    sink->open();
    // 7 and -1 are no log levels and are sent with LOG_ERR, like level 4.
    for (int level : {0, 1, 2, 3, 4, 7, -1})
        sink->write(level, "level " + std::to_string(level));
    sink->write("name", 9, "second form");
    sink->write_no_memory();
    // Drops the only owner, so the closing call is recorded before the comparison.
    sink.reset();

    const std::vector<std::string> expected = {
        openlog_call("vexad-test", LOG_DAEMON),
        "syslog " + std::to_string(LOG_DEBUG) + " level 0",
        "syslog " + std::to_string(LOG_INFO) + " level 1",
        "syslog " + std::to_string(LOG_NOTICE) + " level 2",
        "syslog " + std::to_string(LOG_WARNING) + " level 3",
        "syslog " + std::to_string(LOG_ERR) + " level 4",
        "syslog " + std::to_string(LOG_ERR) + " level 7",
        "syslog " + std::to_string(LOG_ERR) + " level -1",
        "syslog " + std::to_string(LOG_ERR) + " name-9: second form",
        "syslog " + std::to_string(LOG_ERR) + " Error: Not enough memory",
        "closelog",
    };
    EXPECT_EQ(expected, calls);
}

TEST_F(syslog_sink_test, ReplacedSinkClosesBeforeTheNewOneOpens)
{
    kz::Log first = syslog_record();
    first.set_ident("first");
    first.set_facility(kz::Log::MAIL);
    kz::Log second = syslog_record();
    second.set_ident("second");
    second.set_facility(kz::Log::LOCAL3);

    qx_log_t::set(qx_log_t::create(first));
    // The second sink is created while the first is still installed. Creating must not call
    // openlog, or that entry would appear ahead of the first closelog.
    qx_log_t::set(qx_log_t::create(second));
    QX_LOG_ERROR("through the facade");
    // Installing the console releases the second sink and so produces the last closelog.
    qx_log_t::set(qx_log_t::create_console());

    const std::vector<std::string> expected = {
        openlog_call("first", LOG_MAIL),
        "closelog",
        openlog_call("second", LOG_LOCAL3),
        "syslog " + std::to_string(LOG_ERR) + " through the facade",
        "closelog",
    };
    EXPECT_EQ(expected, calls);
}

} // namespace
