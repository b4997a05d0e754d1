// The process's last-resort handlers: the protobuf log handler called
// directly, and the terminate handler in a probe process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/vx_process.hpp"
#include "framework/qx_log.hpp"

namespace {

// Checks how failures outside normal control flow are reported. The protobuf handler is called in
// this process with a capturing sink, and each row compares the single line it wrote, or its
// absence, with the level threshold in force. The terminate handler ends the process it runs in,
// so run_probe forks and executes a separate program for each kind of failure and brings back its
// exit code and standard error. The log sink and threshold are shared by the whole process, so the
// first test sets them itself.
class capture_log_t : public qx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { lines.emplace_back(level, text); }
    // The markers -1 and -2 match no expected level, so a line that came through another overload
    // would fail the comparison.
    void write(const std::string&, int, const std::string& text) override { lines.emplace_back(-1, text); }
    void write_no_memory() override { lines.emplace_back(-2, "no memory"); }

    std::vector<std::pair<int, std::string>> lines;
};

TEST(DaemonProcess, ProtobufLogHandler)
{
    using google::protobuf::LogLevel;
    // The start of a text that is dropped at warning level. The rows fix the limits of that rule:
    // a shorter text, one with "x" in front, and the same text at error level are all logged.
    const std::string large = "Reading dangerously large protocol message.  If the message turns out";
    // A line passes when its level is at least the threshold: a warning is level 3, so it shows at
    // 3 and not at 4. Fatal is logged as 4, the same as error, and the handler must return for the
    // loop to go on.
    struct {
        LogLevel level;
        std::string message;
        int threshold;
        int expected;  // the log level of the line, or -1 for none
    } rows[] = {
        {google::protobuf::LOGLEVEL_WARNING, large, 0, -1},
        {google::protobuf::LOGLEVEL_WARNING, "Reading dangerously large protocol message", 0, 3},
        {google::protobuf::LOGLEVEL_WARNING, "x" + large, 0, 3},
        {google::protobuf::LOGLEVEL_WARNING, "some warning", 3, 3},
        {google::protobuf::LOGLEVEL_WARNING, "some warning", 4, -1},
        {google::protobuf::LOGLEVEL_ERROR, "an error", 4, 4},
        {google::protobuf::LOGLEVEL_FATAL, "fatal", 4, 4},
        {google::protobuf::LOGLEVEL_INFO, "info", 1, 1},
        {google::protobuf::LOGLEVEL_INFO, "info", 2, -1},
        {google::protobuf::LOGLEVEL_ERROR, large, 0, 4},
    };
    auto sink = std::make_shared<capture_log_t>();
    qx_log_t::set(sink);
    const int saved = qx_log_t::level_;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message + " at threshold " + std::to_string(row.threshold));
        sink->lines.clear();
        qx_log_t::level_ = row.threshold;
        protobuf_log_handler(row.level, "file.cc", 12, row.message);
        if (row.expected < 0) {
            EXPECT_TRUE(sink->lines.empty());
        } else {
            ASSERT_EQ(sink->lines.size(), 1u);
            // The text must arrive unchanged, without the file name and line number given to the
            // handler.
            EXPECT_EQ(sink->lines[0], std::make_pair(row.expected, row.message));
        }
    }
    qx_log_t::level_ = saved;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the probe with its standard error in a file: (status, stderr).
std::pair<int, std::string> run_probe(const std::string& how)
{
    const std::string program = std::string(VX_TEST_BINARY_DIR) + "/tests/probe_daemon_terminate";
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char dir_template[] = "/tmp/vx-terminate-XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string err = dir + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child uses _exit so that it does not run the exit handlers or flush the buffers it
        // inherited from the test runner. 126 and 127 mark a failed redirection and a failed exec,
        // and no row expects either.
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0)
            ::_exit(126);
        ::execl(program.c_str(), program.c_str(), how.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; without the retry, status could stay 0 and read as a normal
    // exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal, such as an abort, becomes -1, so it cannot pass for an exit code. The
    // file is read after the child has ended and before it is unlinked.
    std::pair<int, std::string> result(WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err));
    ::unlink(err.c_str());
    ::rmdir(dir.c_str());
    return result;
}

TEST(DaemonProcess, TerminateHandler)
{
    // The exit code depends on the exception: the allocation rows expect 21, "system" 24 and the
    // others 125. The text is compared whole, so extra output on standard error fails the row too.
    const struct {
        const char* how;
        int status;
        const char* err;
    } rows[] = {
        {"none", 125, "Error: Unexpected exception\n"},
        {"runtime", 125, "Error: probe failure\n"},
        {"system", 24, "Error: open: Permission denied\n"},
        {"other", 125, "Error: Unexpected exception\n"},
        {"noexcept", 125, "Error: from noexcept\n"},
        {"badalloc", 21, "Error: Not enough memory\n"},
        // Only the exact type reads "Not enough memory"; the code still
        // derives from bad_alloc.
        {"badarray", 21, "Error: std::bad_array_new_length\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.how);
        const std::pair<int, std::string> result = run_probe(row.how);
        EXPECT_EQ(result.first, row.status);
        // No exit line on this path.
        EXPECT_EQ(result.second, row.err);
    }
}

} // namespace
