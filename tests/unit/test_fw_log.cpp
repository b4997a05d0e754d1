// The process log seen from outside: each case runs a probe program in a
// fresh process and compares what it wrote to descriptor 2, to standard
// output and to its log file, byte for byte.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "framework/qx_log.hpp"
#include "log.pb.h"

namespace {

// Result of one probe process. The status is its exit code, or -1 when it did not exit normally.
// The two times enclose the run and limit which stamps expect_stamped() accepts.
struct probe_run_t {
    int status = -1;
    int pid = 0;
    std::string out;
    std::string err;
    std::time_t started = 0;
    std::time_t ended = 0;
};

// A file that cannot be opened reads as an empty string, so a log that was never created looks the
// same as an empty one.
std::string read_file(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const boost::filesystem::path& path, const std::string& text)
{
    // Binary mode keeps the bytes as given, and the stream is closed on return, so the text is in
    // the file before a probe starts.
    std::ofstream out(path.string(), std::ios::binary);
    out << text;
}

class log_probe_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each percent sign becomes a random hexadecimal digit, so test processes running at the
        // same time get separate directories.
        dir = boost::filesystem::temp_directory_path()
              / boost::filesystem::unique_path("vx-fw-log-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        log_file = dir / "probe.log";
    }
    void TearDown() override { boost::filesystem::remove_all(dir); }

    // Runs tests/probe_<name> with its output in files, in UTC so that
    // time stamps can be checked without depending on the local zone.
    probe_run_t run(const std::string& name, const std::vector<std::string>& args)
    {
        const std::string program = std::string(VX_TEST_BINARY_DIR) + "/tests/probe_" + name;
        // A second run in the same test truncates and reuses these two files, so the result
        // carries their contents as strings.
        const boost::filesystem::path out = dir / "stdout", err = dir / "stderr";
        probe_run_t result;
        // Taken before the fork, so no stamp written by the probe can be earlier.
        result.started = std::time(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Codes 126 here and 127 after a failed exec keep a probe that never started apart
            // from one that returned 0. Leaving through _exit skips the exit handlers and stdio
            // buffers copied from the test process.
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
                ::_exit(126);
            ::setenv("TZ", "UTC0", 1);
            // The pointers borrow from program and args, which stay alive until execv replaces the
            // process image.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; the call is then repeated.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.ended = std::time(nullptr);
        result.pid = pid;
        // Death by a signal becomes -1, so a crashed probe fails the comparison with 0 in each
        // test.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after the child has been waited for, when its output is complete.
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }

    // The pattern of one file-sink line, time stamp included, checked
    // against every second of the run.
    static void expect_stamped(const probe_run_t& run, const std::string& text,
                               const std::string& tail)
    {
        // The first group is the stamp alone. The dot does not match a newline, so the whole match
        // also proves that the text is exactly one terminated line.
        static const std::regex stamp(
            "(\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} "
            "\\d{2}:\\d{2}:\\d{2}) \\[[^\\]]*\\] .*\n");
        std::smatch match;
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(std::regex_match(text, match, stamp)) << text;
        // The stamp takes 20 characters: eleven for the date, a blank and eight for the time. The
        // tail therefore starts with the blank before the bracket.
        EXPECT_EQ(tail, text.substr(match[1].length()));
        std::set<std::string> seconds;
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Both ends are included. A run from second 100 to 102 accepts three stamps, and a run
        // within one second accepts one.
        for (std::time_t t = run.started; t <= run.ended; ++t) {
            std::tm utc;
            // The probe runs with TZ set to UTC0, so its local time equals this UTC conversion.
            gmtime_r(&t, &utc);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                          months[utc.tm_mon], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
            seconds.insert(buf);
        }
        EXPECT_EQ(1u, seconds.count(match[1].str())) << match[1].str();
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        // Each element keeps its newline, and an unterminated rest becomes a last element without
        // one: "a\nb" gives "a\n" and "b". Empty text gives no elements, so a missing newline
        // shows up in the comparison.
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            result.push_back(text.substr(start, end + 1 - start));
        if (start < text.size())
            result.push_back(text.substr(start));
        return result;
    }

    boost::filesystem::path dir;
    boost::filesystem::path log_file;
};

TEST_F(log_probe_test, HeldLinesAreReplayedThroughTheThresholdAtSet)
{
    // Lines written before a sink is set are held and come out first, in their order. The second
    // form is replayed as an Error line when it was held, but written after the set it has only
    // name and number in front.
    const probe_run_t r = run("log", {"replay"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Warning: held warning\n"
              "Error: held-7: second form\n"
              "Notice: after set\n"
              "name-42: second form\n",
              r.err);
}

TEST_F(log_probe_test, HeldLinesAreFlushedAtExitWithoutASink)
{
    struct row_t {
        const char* scenario;
        const char* err;
    };
    // The flushing line is itself a Debug line and comes before the held ones. With nothing held
    // it is not written either, so the output stays empty.
    const row_t rows[] = {
        {"never_set",
         "Debug: Flushing log...\nDebug: held debug\nWarning: held warning\n"
         "Error: held-3: second form\n"},
        // Above Debug the flushing line itself is filtered out.
        {"never_set_warning", "Warning: held warning\nError: held-3: second form\n"},
        {"nothing", ""},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.scenario);
        const probe_run_t r = run("log", {row.scenario});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(row.err, r.err);
    }
}

TEST_F(log_probe_test, AfterTheExitGuardLinesGoToDescriptorTwo)
{
    const probe_run_t r = run("log", {"after_exit", log_file.string()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Warning: after exit\nError: Not enough memory\n", r.err);
    // The file holds just the line from before the exit. The two later ones reach descriptor 2
    // without a stamp.
    const std::vector<std::string> file = lines(read_file(log_file));
    ASSERT_EQ(1u, file.size());
    expect_stamped(r, file[0], " [" + std::to_string(r.pid) + "] Notice: before exit\n");
}

TEST_F(log_probe_test, NoMemoryLineIsTheFixedText)
{
    const probe_run_t r = run("log", {"no_memory"});
    EXPECT_EQ(0, r.status);
    const std::string line = "Error: Not enough memory\n";
    // Seven bytes for "Error: ", seventeen for the message and one for the newline make 25, the
    // same count the interrupted write test expects from its second write.
    EXPECT_EQ(25u, line.size());
    // Held, from the call-site helper while held, and from the console sink.
    EXPECT_EQ(line + line + line, r.err);
}

TEST_F(log_probe_test, FileSinkAppendsStampedLines)
{
    // Content that is there beforehand shows whether the sink appends or truncates.
    write_file(log_file, "earlier content\n");
    const probe_run_t r = run("log", {"file", log_file.string()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::string pid = std::to_string(r.pid);
    const std::vector<std::string> file = lines(read_file(log_file));
    // One earlier line and five from the probe. The ASSERT protects the indexing below.
    ASSERT_EQ(6u, file.size()) << read_file(log_file);
    EXPECT_EQ("earlier content\n", file[0]);
    expect_stamped(r, file[1], " [" + pid + "] Info: held info\n");
    expect_stamped(r, file[2], " [" + pid + "] Notice: live notice\n");
    // The second form puts name and number in the brackets where other lines have the process id,
    // and it carries no level.
    expect_stamped(r, file[3], " [name-5] second form\n");
    // The memory line is written without a stamp even to the file, so it is compared directly.
    EXPECT_EQ("Error: Not enough memory\n", file[4]);
    expect_stamped(r, file[5], " [" + pid + "] Warning: last\n");
}

TEST_F(log_probe_test, StampedStderrSinkLeavesDescriptorTwoOpen)
{
    const probe_run_t r = run("log", {"stderr_timestamp"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("fd 2 open\n", r.out);
    // Both sinks write to the same descriptor, so the plain line following the stamped one shows
    // that it still accepts output.
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(2u, err.size()) << r.err;
    expect_stamped(r, err[0], " [" + std::to_string(r.pid) + "] Notice: stamped\n");
    EXPECT_EQ("Notice: plain\n", err[1]);
}

TEST_F(log_probe_test, NoSinkInstallsTheConsoleFirstAndKeepsAnInstalledOneLater)
{
    // With no sink installed, asking for the automatic one installs the console, which then
    // receives the held warning too.
    const probe_run_t first = run("log", {"auto_first"});
    EXPECT_EQ(0, first.status);
    EXPECT_EQ("is_set 0\nis_set 1\n", first.out);
    EXPECT_EQ("Warning: held warning\nNotice: on the console\n", first.err);

    // Here a file sink is already in place and must stay, so descriptor 2 gets nothing and the
    // line lands in the file.
    const probe_run_t later = run("log", {"auto_keeps", log_file.string()});
    EXPECT_EQ(0, later.status);
    EXPECT_EQ("", later.err);
    const std::vector<std::string> file = lines(read_file(log_file));
    ASSERT_EQ(1u, file.size());
    expect_stamped(later, file[0],
                   " [" + std::to_string(later.pid) + "] Notice: still in the file\n");
    // The mask can only be read by setting it, so it is put back at once. The probe inherited the
    // same mask: 022 leaves mode 0644, and 077 leaves 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(0644u & ~mask, boost::filesystem::status(log_file).permissions() & 07777u);
}

TEST_F(log_probe_test, SyslogSinkOpensBeforeReplayAndClosesBeforeTheNextOpens)
{
    // This probe reports the syslog calls on standard output. openlog has to come before the
    // replayed error, and the first closelog before the second openlog. A sink without an identity
    // passes null.
    const probe_run_t r = run("log", {"syslog"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::string pid = std::to_string(LOG_PID);
    EXPECT_EQ("openlog probe-ident " + pid + " " + std::to_string(LOG_LOCAL3) + "\n"
              "syslog " + std::to_string(LOG_ERR) + " held error\n"
              "syslog " + std::to_string(LOG_INFO) + " live info\n"
              "closelog\n"
              "openlog (null) " + pid + " " + std::to_string(LOG_DAEMON) + "\n"
              "syslog " + std::to_string(LOG_INFO) + " second sink\n"
              "closelog\n",
              r.out);
}

TEST_F(log_probe_test, InterruptedWriteIsRepeatedAtTheSameOffset)
{
    const probe_run_t r = run("log_eintr", {});
    EXPECT_EQ(0, r.status);
    // Each entry is an offset and the result of the write there. The warning line has 26 bytes: 5
    // go out first, two attempts at offset 5 are interrupted, and the remaining 21 follow. The 25
    // bytes of the memory line are retried from offset 0.
    EXPECT_EQ("0:5 5:EINTR 5:EINTR 5:21 \n0:EINTR 0:25 \n", r.out);
    EXPECT_EQ("Warning: interrupted line\nError: Not enough memory\n", r.err);
}

// The pure conversions, in this process.

TEST(log_levels, LevelOfMapsTheSchemaThresholds)
{
    // Schema levels run from 1 to 5 and log levels from 0 to 4, so a valid value drops by one: 3
    // becomes 2. Values outside the schema, here 0 and 6, give 4, the Error level.
    const std::pair<int, int> rows[] = {{0, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}};
    for (const auto& row : rows)
        EXPECT_EQ(row.second, qx_log_t::level_of(static_cast<kz::LogLevel>(row.first)))
            << row.first;
}

TEST(log_levels, LevelNamesAndTheirParsing)
{
    // Numbers outside 0 to 4 still give a printable name, never a null pointer in these rows.
    const std::pair<int, const char*> names[] = {{0, "Debug"},   {1, "Info"},  {2, "Notice"},
                                                 {3, "Warning"}, {4, "Error"}, {5, "Unknown"},
                                                 {7, "Unknown"}, {-1, "Unknown"}};
    for (const auto& row : names)
        EXPECT_STREQ(row.second, qx_log_t::level_name(row.first)) << row.first;

    // Only the exact spelling counts: other case or a trailing blank falls back to 4. A result of
    // 4 therefore does not tell "Error" from text that was not recognised.
    const std::pair<const char*, int> parsed[] = {
        {"Debug", 0}, {"Info", 1},   {"Notice", 2}, {"Warning", 3},  {"Error", 4},
        {"debug", 4}, {"DEBUG", 4},  {"", 4},       {"Warning ", 4}, {"Unknown", 4}};
    for (const auto& row : parsed)
        EXPECT_EQ(row.second, qx_log_t::parse_level(row.first)) << row.first;
    EXPECT_EQ(4, qx_log_t::parse_level(nullptr));
}

TEST(log_factory, FileWithoutPathFailsWithTheSystemError)
{
    kz::Log record;
    record.set_type(kz::Log::FILE);
    // Caught by hand rather than with EXPECT_THROW because the text and the code of the exception
    // are compared as well.
    try {
        qx_log_t::create(record);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_STREQ("Cannot create log: No such file or directory", e.what());
        EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e.code());
    }
}

TEST(log_factory, FileThatCannotBeOpenedNamesThePath)
{
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path();
    kz::Log record;
    record.set_type(kz::Log::FILE);
    // A directory exists but cannot be opened for writing, whatever privileges the test runs with,
    // so the error is predictable.
    record.set_path(dir.string());
    try {
        qx_log_t::create(record);
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(boost::system::errc::is_a_directory, e.code());
        EXPECT_EQ("Cannot create log: " + e.code().message() + ": \"" + dir.string() + "\"",
                  e.what());
    }
    // A NUL would cut the path short and open another file.
    record.set_path(dir.string() + std::string(1, '\0') + "x");
    EXPECT_THROW(qx_log_t::create(record), boost::filesystem::filesystem_error);
}

TEST(log_factory, AutoGivesNoSink)
{
    kz::Log record;
    record.set_type(kz::Log::AUTO);
    // The type AUTO is answered with an empty pointer, not with an exception, so a caller has to
    // test the result before using it.
    EXPECT_FALSE(qx_log_t::create(record));
}

// A sink that keeps what reaches it.
class recording_sink_t : public qx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { lines.emplace_back(level, text); }
    void write(const std::string&, int, const std::string&) override {}
    void write_no_memory() override {}

    std::vector<std::pair<int, std::string> > lines;
};

TEST(log_call_site, SuppressedLinesBuildNoText)
{
    const std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    qx_log_t::set(sink);
    const int saved = qx_log_t::level_;
    // The last round, with threshold 5, lies above Error and must let nothing through.
    for (int threshold = qx_log_t::debug; threshold <= qx_log_t::error + 1; ++threshold) {
        SCOPED_TRACE(threshold);
        sink->lines.clear();
        qx_log_t::level_ = threshold;
        int built = 0;
        // Counts how often a macro evaluates its argument. The threshold has to be tested first,
        // or suppressed lines would raise the count too.
        const auto operand = [&built](const char* text) {
            ++built;
            return text;
        };
        QX_LOG_DEBUG(operand("d"));
        QX_LOG_INFO(operand("i"));
        QX_LOG_NOTICE(operand("n"));
        QX_LOG_WARNING(operand("w"));
        QX_LOG_ERROR(operand("e"));
        const std::vector<std::pair<int, std::string> > all = {
            {0, "d"}, {1, "i"}, {2, "n"}, {3, "w"}, {4, "e"}};
        // A level is also its index in the full list. Threshold 2 skips two entries and leaves n,
        // w and e, so three operands are built; threshold 5 leaves an empty range.
        const std::vector<std::pair<int, std::string> > emitted(all.begin() + threshold, all.end());
        EXPECT_EQ(emitted, sink->lines);
        EXPECT_EQ(static_cast<int>(emitted.size()), built);
    }
    // Threshold and sink belong to the whole process, so both are reset for the tests that follow.
    qx_log_t::level_ = saved;
    qx_log_t::set(qx_log_t::create_console());
}

} // namespace
