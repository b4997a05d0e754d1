// The statistics collector inside the real application object, its monitor
// end a socket pair: silent while idle, one report a second while counters
// move, and the exact wire form of a report.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_stat_collector.hpp"
#include "framework/qx_log.hpp"
#include "support_daemon_socket.hpp"

namespace {

std::string stat_frame(const std::string& counters)
{
    const std::string payload = std::string("\x08\x06\x32", 3) + char(counters.size() + 2)
                                + std::string("\x0a", 1) + char(counters.size()) + counters;
    return std::string(1, char(payload.size())) + std::string(3, '\0') + payload;
}

std::string counters(char base, char in, char out)
{
    return std::string{'\x08', base, '\x10', in, '\x18', out};
}

// Runs the loop for a while; for absence checks only.
void run_for(vx_inventory_t& app, int ms)
{
    app.get_io_service().run_for(std::chrono::milliseconds(ms));
}

// Runs the loop until one whole frame has arrived, and returns it.
std::string next_frame(vx_inventory_t& app, int fd)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        app.get_io_service().run_for(std::chrono::milliseconds(20));
        data += vx_test_read_ready(fd);
        if (data.size() >= 4 && data.size() >= 4u + static_cast<unsigned char>(data[0]))
            return data;
    }
    ADD_FAILURE() << "no frame";
    return data;
}

TEST(DaemonStat, ReportsOnlyWhileCountersMove)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    qx_log_t::level_ = qx_log_t::error;
    {
        vx_inventory_t app(fds[0]);
        vx_stat_collector_t* stat = app.get_stat_collector();
        // A tick with nothing counted send nothing: the first report
        // below would otherwise be an empty one.
        run_for(app, 1300);
        stat->on_connection_opened();
        stat->on_connection_opened();
        EXPECT_EQ(next_frame(app, fds[1]), stat_frame(counters(2, 2, 0)));

        stat->on_connection_opened();
        const std::string wire = next_frame(app, fds[1]);
        EXPECT_EQ(wire.substr(4), std::string("\x08\x06\x32\x08\x0a\x06\x08\x03\x10\x01\x18\x00", 12));
        EXPECT_EQ(wire, stat_frame(counters(3, 1, 0)));
        EXPECT_EQ(next_frame(app, fds[1]), stat_frame(counters(3, 0, 0)));

        stat->on_connection_closed();
        stat->on_connection_closed();
        stat->on_connection_closed();
        // Drop the steady reports that may have gone out before the closes.
        std::string frame;
        while ((frame = next_frame(app, fds[1])) == stat_frame(counters(3, 0, 0))) {
        }
        EXPECT_EQ(frame, stat_frame(counters(0, 0, 3)));
        // Opened and closed between two ticks: one report, then silence.
        stat->on_connection_opened();
        stat->on_connection_closed();
        EXPECT_EQ(next_frame(app, fds[1]), stat_frame(counters(0, 1, 1)));
        run_for(app, 1300);
        EXPECT_EQ(vx_test_read_ready(fds[1]), "");
        // Silent while idle: the next report is the next connection's.
        run_for(app, 1300);
        stat->on_connection_opened();
        EXPECT_EQ(next_frame(app, fds[1]), stat_frame(counters(1, 1, 0)));

        // After the stop signal nothing more is sent.
        stat->on_connection_opened();
        app.stop_signal();
        run_for(app, 1500);
        EXPECT_EQ(vx_test_read_ready(fds[1]), "");
    }
    ::close(fds[1]);
}

} // namespace
