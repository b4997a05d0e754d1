// The connection's argument and exact-count reading, which no command of the
// daemon exercises yet: a probe connection over a socket pair asks for what
// the command word names and records what it is handed. A scripted socket
// shows what a real one cannot be made to do on cue: a write that stays in
// flight, a receive that fails.
#include <sys/socket.h>
#include <unistd.h>


#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "daemon/vx_config.hpp"
#include "daemon/vx_inventory.hpp"
#include "error.pb.h"
#include "framework/qx_log.hpp"
#include "framework/qx_proto_error.hpp"
#include "vexad_config.pb.h"
#include "frontend/vx_vexad_asio_socket.hpp"
#include "frontend/vx_vexad_connection.hpp"

namespace {

// Feeds bytes to a frontend connection and checks which command words, payloads and errors come
// out. A probe subclass records all three, and its choice of next state after a command word
// decides what the connection reads next. Most tests write to one end of a socket pair and run the
// inventory's event loop until the probe has recorded something. The others use a socket that only
// stores handlers, which the test then calls in the order it wants. The inventory is set up before
// the probe and destroyed after it, because the probe is built on a raw pointer to it.
typedef boost::asio::local::stream_protocol local_t;

// Must be owned by a shared_ptr before begin() is called, because shared_connection() relies on
// shared_from_this().
class probe_connection_t : public std::enable_shared_from_this<probe_connection_t>, public vx_vexad_connection_t {
public:
    probe_connection_t(vx_inventory_t* owner) : vx_vexad_connection_t(owner, "probe") {}

    void begin(const std::shared_ptr<vx_vexad_socket_t>& s) { start(s); }
    void reply(unsigned int id, const std::string& text, terminator_t t) { send_reply(id, text, t); }

    // ARGS reads arguments, EXACT<n> reads n bytes; each ends the reading.
    vx_vexad_state_t on_command() override
    {
        // Recorded before the next state is chosen, so a test can check the parsed word even when
        // no payload follows, as with PING.
        commands.push_back(command);
        vx_vexad_state_t::handler_t record = [this](const boost::asio::const_buffer& b) {
            // A const_buffer is only a view, so the bytes are copied. The copy goes by length,
            // which keeps null bytes inside a payload.
            handed.emplace_back(static_cast<const char*>(b.data()), b.size());
            return vx_vexad_state_t::finish();
        };
        if (command == "ARGS")
            return vx_vexad_state_t::read_arguments(record);
        // The count is the decimal text after the five letters, so EXACT0000000001 asks for 1
        // byte. A word with no digits would make std::stoul throw.
        if (command.compare(0, 5, "EXACT") == 0)
            return vx_vexad_state_t::read_exact(std::stoul(command.substr(5)), record);
        return vx_vexad_state_t::finish();
    }

    void on_error(const boost::system::error_code& ec) override
    {
        // Stored before closing, so the error is already on record when the connection shuts down.
        // It is also one of the two events that end settle().
        errors.push_back(ec);
        close();
    }

    std::shared_ptr<vx_vexad_connection_t> shared_connection() override { return shared_from_this(); }

    std::vector<std::string> commands;
    std::vector<std::string> handed;
    std::vector<boost::system::error_code> errors;
};

class connection_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx_log_t::level_ = qx_log_t::error + 1;
        // Only monitor[1] is closed in TearDown; the other end is left to the inventory that
        // receives it here.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, monitor), 0);
        inventory.reset(new vx_inventory_t(monitor[0]));
        // The read timer must not race the test's first bytes.
        kz::VexadConfig config;
        config.set_read_timeout(60000);
        inventory->get_config()->set(config);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        client = pair[1];
        auto socket = std::make_shared<vx_vexad_asio_socket_t<local_t>>(inventory->get_io_service());
        // The asio socket takes over pair[0] and closes it, which leaves only the client end for
        // TearDown.
        socket->asio_socket().assign(local_t(), pair[0]);
        probe = std::make_shared<probe_connection_t>(inventory.get());
        probe->begin(socket);
    }

    void TearDown() override
    {
        // The probe goes first: it was given a raw pointer to the inventory, and its socket was
        // created on the inventory's io_service.
        probe.reset();
        inventory.reset();
        ::close(client);
        ::close(monitor[1]);
    }

    // The descriptor is blocking and nothing reads while the loop is idle, so a piece has to fit
    // in the socket buffer. A failed assertion leaves only this helper, not the calling test.
    void send(const std::string& bytes) { ASSERT_EQ(::write(client, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    // Runs the event loop until the probe has been handed something or
    // failed, or the deadline passes.
    void settle(std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        // Passing the deadline is not reported here, so callers must check what was recorded. The
        // short slices in the loop let the deadline be checked even when no handler becomes ready.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (probe->handed.empty() && probe->errors.empty() && std::chrono::steady_clock::now() < deadline)
            inventory->get_io_service().run_one_for(std::chrono::milliseconds(20));
    }

    int monitor[2] = {-1, -1};
    int client = -1;
    std::unique_ptr<vx_inventory_t> inventory;
    std::shared_ptr<probe_connection_t> probe;
};

struct row_t {
    const char* name;
    // Each piece is a separate write, with the event loop run in between.
    std::vector<std::string> pieces;
    std::string handed;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const row_t& row, std::ostream* os) { *os << row.name; }

class connection_rows : public connection_test, public ::testing::WithParamInterface<row_t> {};

TEST_P(connection_rows, hands_over)
{
    for (const std::string& piece : GetParam().pieces) {
        send(piece);
        // Gives the connection time to take this piece before the next is written. Without it the
        // pieces could arrive as one, and the rows about split input would test nothing new.
        inventory->get_io_service().run_for(std::chrono::milliseconds(5));
    }
    settle();
    ASSERT_TRUE(probe->errors.empty()) << probe->errors.front().message();
    // Exactly one hand-over is expected, so a payload delivered in fragments or delivered twice
    // fails here.
    ASSERT_EQ(probe->handed.size(), 1u);
    EXPECT_EQ(probe->handed.front(), GetParam().handed);
}

// 65536 bytes, the longest argument that is still accepted; one byte more is refused in
// over_long_arguments_end_the_connection.
const std::string big(64 * 1024, 'x');

// A leading n ends the word and its arguments at a line feed, a leading z at a null byte, and no
// prefix means plain style. Only the terminator itself is removed in the first two, so "/a b\r\n"
// keeps its carriage return, while plain style drops both. Rows with null bytes pass an explicit
// length, because a string built from the bare literal would stop at the first null. EXACT5
// followed by abcdefg hands over abcde and leaves fg out.
INSTANTIATE_TEST_SUITE_P(
    table, connection_rows,
    ::testing::Values(row_t{"newline_keeps_cr", {"nARGS /a b\r\n"}, "/a b\r"},
                      row_t{"null_style", {std::string("zARGS x y\0", 10)}, "x y"},
                      row_t{"null_style_keeps_line_feed", {std::string("zARGS x\ny\0", 10)}, "x\ny"},
                      row_t{"plain_trims_line_end", {"ARGS /x\r\n"}, "/x"},
                      row_t{"plain_takes_what_arrived", {"ARGS "}, ""},
                      row_t{"arguments_in_pieces", {"nARGS /a", "/b", "\n"}, "/a/b"},
                      row_t{"largest_argument", {"nARGS " + big, "\n"}, big},
                      row_t{"exact", {"nEXACT5\nabcdefg"}, "abcde"},
                      row_t{"exact_in_pieces", {"nEXACT5\nab", "cd", "e"}, "abcde"},
                      row_t{"exact_zero", {"nEXACT0\n"}, ""},
                      row_t{"exact_keeps_terminators", {std::string("zEXACT3\0\n\0\n", 11)}, std::string("\n\0\n", 3)}),
    [](const ::testing::TestParamInfo<row_t>& info) { return std::string(info.param.name); });

TEST_F(connection_test, over_long_arguments_end_the_connection)
{
    // 65537 argument bytes and no terminator: the error has to come from the length alone, without
    // waiting for the line to end.
    send("nARGS " + big + "x");
    settle();
    EXPECT_TRUE(probe->handed.empty());
    ASSERT_EQ(probe->errors.size(), 1u);
    EXPECT_EQ(probe->errors.front(), kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE));
}

TEST_F(connection_test, command_word_limit)
{
    // One prefix letter, five letters of the word and ten digits. The word has no terminator yet,
    // so neither a command nor an error may result.
    send("nEXACT0000000001");  // 16 bytes: waits
    inventory->get_io_service().run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(probe->errors.empty());
    // The line feed completes the word, whose count is 1, and the z behind it is already the
    // payload.
    send("\nz");
    settle();
    ASSERT_EQ(probe->handed.size(), 1u);
    EXPECT_EQ(probe->handed.front(), "z");
}

// A socket whose waits and writes complete only when the test says so.
class scripted_socket_t : public vx_vexad_socket_t {
public:
    // Handlers stay in the list after use, so a test can call the same one again to signal
    // readiness a second time.
    void async_wait_readable(handler_t handler) override { waits.push_back(handler); }
    void async_write(const void* data, std::size_t size, handler_t handler) override
    {
        // Copied at the time of the call, so later changes to the connection's own buffer cannot
        // alter what the test compares.
        writes.emplace_back(static_cast<const char*>(data), size);
        write_handlers.push_back(handler);
    }
    bool is_open() const override { return open; }
    // Whatever the test claims, independent of what the descriptor really holds.
    std::size_t available() const override { return readable; }
    bool non_blocking() const override { return true; }
    void non_blocking(bool) override {}
    int native_handle() override { return fd; }
    // Leaves the descriptor alone: the test that set fd also closes it.
    void close() override { open = false; }

    // The handlers hold the connection: drop them before it goes.
    void forget()
    {
        waits.clear();
        write_handlers.clear();
    }

    bool open = true;
    std::size_t readable = 0;
    int fd = -1;
    std::vector<handler_t> waits;
    std::vector<std::string> writes;
    std::vector<handler_t> write_handlers;
};

class scripted_connection_test : public connection_test {
protected:
    void SetUp() override
    {
        // Runs first because it creates the inventory that the second probe needs.
        connection_test::SetUp();
        // The probe of the fixture reads from a socket pair; this one's
        // socket is scripted.
        scripted = std::make_shared<scripted_socket_t>();
        probe = std::make_shared<probe_connection_t>(inventory.get());
        probe->begin(scripted);
        // Runs whatever start() has queued, without blocking. The tests index waits[0], so the
        // wait must be registered before they begin.
        inventory->get_io_service().poll();
        ASSERT_EQ(scripted->waits.size(), 1u);
    }

    void TearDown() override
    {
        // The stored handlers own the connection and the connection uses this socket, so the probe
        // would outlive the inventory if they were kept.
        scripted->forget();
        connection_test::TearDown();
    }

    std::shared_ptr<scripted_socket_t> scripted;
};

TEST_F(scripted_connection_test, replies_queued_during_a_write_go_out_together_in_order)
{
    // The first reply is written at once and stays in flight, since nobody has called its handler.
    // The next two therefore have to queue.
    probe->reply(0, "A", vx_vexad_connection_t::TERMINATOR_PLAIN);
    probe->reply(3, "B", vx_vexad_connection_t::TERMINATOR_NULL);
    probe->reply(12, "C", vx_vexad_connection_t::TERMINATOR_NEWLINE);
    ASSERT_EQ(scripted->writes.size(), 1u);
    // Id 0 adds no number prefix, and plain style ends the reply with a line feed.
    EXPECT_EQ(scripted->writes[0], "A\n");
    // Reports the 2 bytes of the first reply as written, which releases the queued replies as a
    // single write.
    scripted->write_handlers[0](boost::system::error_code(), 2);
    ASSERT_EQ(scripted->writes.size(), 2u);
    // The literal is split because \0 followed by 12 would be read as one octal escape. The parts
    // are 5 and 6 bytes long, 11 together, and each reply keeps its own terminator.
    EXPECT_EQ(scripted->writes[1], std::string("3: B\0" "12: C\n", 11));
    scripted->write_handlers[1](boost::system::error_code(), 11);
    // The queue is empty now, so completing the second write must not start a third.
    EXPECT_EQ(scripted->writes.size(), 2u);
    EXPECT_TRUE(probe->errors.empty());
}

TEST_F(scripted_connection_test, failed_receive_reports_the_error_and_keeps_the_buffer)
{
    // A descriptor that is not a socket makes the receive fail.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    scripted->fd = pipe_fds[0];
    // Claims that bytes are waiting, so the connection goes on to the receive that is meant to
    // fail. Six is also the length of the command sent later.
    scripted->readable = 6;
    scripted->waits[0](boost::system::error_code(), 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_EQ(probe->errors.size(), 1u);
    EXPECT_EQ(probe->errors[0], boost::asio::error::not_socket);
    EXPECT_TRUE(probe->commands.empty());

    // Nothing of the failed receive stayed behind: the next bytes are the
    // whole command.
    scripted->open = true;
    // on_error() closed the connection, so the scripted socket was marked open again above before
    // real bytes are offered through a proper socket.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::write(pair[1], "nPING\n", 6), 6);
    scripted->fd = pair[0];
    // Calls the same handler as before, now as a second readiness event with the new descriptor.
    scripted->waits[0](boost::system::error_code(), 0);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_EQ(probe->commands.size(), 1u);
    // Had the six bytes announced earlier been counted as received, they would stand in front of
    // this word and spoil it.
    EXPECT_EQ(probe->commands[0], "PING");
}

} // namespace
