// The links' connect step never blocks the loop: a listener that accepts is
// reached on the next turns; one whose backlog is full keeps the connect
// waiting (tried again) until it accepts; a missing socket fails with the
// system's code; cancel() ends the wait without calling the handler, and
// the handler with what it holds is released.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "daemon/vx_service_connector.hpp"

namespace {

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir_template[] = "/tmp/vx-connector-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/service.sock";
    }

    void TearDown() override
    {
        for (int fd : {filler, accepted, listener})
            if (fd >= 0)
                ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    // A listener with room for `backlog` waiting connections; `fill` of
    // them are taken by connections of the test's own.
    void listen(int backlog, bool fill)
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = sockaddr_un();
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, backlog), 0);
        if (fill) {
            filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        }
    }

    // Starts the connector with a handler that records its outcome and
    // holds `token`.
    void start(vx_service_connector_t& connector, const std::shared_ptr<int>& token)
    {
        connector.start(path, [this, token](const boost::system::error_code& ec) { outcome = ec; });
    }

    // Cancels a connect, after some turns when `wait`: the handler never
    // runs, nothing is left on the loop, and nothing holds the handler.
    void cancel_and_check(bool wait)
    {
        auto token = std::make_shared<int>(0);
        vx_service_connector_t connector(io);
        start(connector, token);
        if (wait)
            io.run_for(std::chrono::milliseconds(50));
        connector.cancel();
        EXPECT_FALSE(connector.connecting());
        EXPECT_FALSE(connector.socket()->is_open());
        io.restart();
        io.run();
        EXPECT_FALSE(outcome);
        EXPECT_EQ(token.use_count(), 1);
    }

    // Runs the loop until the handler has run or ten seconds have passed.
    void run_until_outcome()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!outcome && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(5));
    }

    qx_io_service_t io;
    std::string dir;
    std::string path;
    int listener = -1;
    int filler = -1;
    int accepted = -1;
    std::optional<boost::system::error_code> outcome;
};

TEST_F(ConnectorTest, ReachesAListenerThatAccepts)
{
    listen(4, false);
    vx_service_connector_t connector(io);
    start(connector, std::make_shared<int>(0));
    EXPECT_TRUE(connector.connecting());
    // Never inside start().
    EXPECT_FALSE(outcome);
    run_until_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(connector.connecting());
    boost::system::error_code ec;
    connector.socket()->remote_endpoint(ec);
    EXPECT_FALSE(ec);
}

TEST_F(ConnectorTest, AFullBacklogKeepsTheConnectWaitingUntilItAccepts)
{
    listen(0, true);
    vx_service_connector_t connector(io);
    start(connector, std::make_shared<int>(0));
    // Several retries' worth of turns: still waiting, and the loop ran.
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(connector.connecting());
    // The service takes the waiting connection: the next retry gets in.
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    run_until_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    boost::system::error_code ec;
    connector.socket()->remote_endpoint(ec);
    EXPECT_FALSE(ec);
}

TEST_F(ConnectorTest, AMissingSocketFailsWithTheSystemsCode)
{
    vx_service_connector_t connector(io);
    start(connector, std::make_shared<int>(0));
    run_until_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(boost::system::system_error(*outcome, "connect").what()),
              "connect: No such file or directory");
}

TEST_F(ConnectorTest, APathTooLongForALocalAddressThrows)
{
    vx_service_connector_t connector(io);
    path = "/tmp/" + std::string(200, 'x');
    try {
        start(connector, std::make_shared<int>(0));
        ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::filename_too_long);
    }
    EXPECT_FALSE(connector.connecting());
}

TEST_F(ConnectorTest, CancelEndsAConnectInFlight)
{
    listen(4, false);
    cancel_and_check(false);
}

TEST_F(ConnectorTest, CancelEndsTheWaitForARetry)
{
    listen(0, true);
    cancel_and_check(true);
}

} // namespace
