// DATA_CHUNK frames are built around the chunk's bytes instead of through the
// message: the frames on the wire must be the bytes the whole message gives,
// for every length whose varint size differs and for job ids of each size.
// While the frames wait in a full send queue, no credit is granted.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_zomrit_connection.hpp"
#include "error.pb.h"
#include "framework/qx_log.hpp"

#include "zomrit_client_ipc.pb.h"

namespace {

// Compares what a link writes to a local socket with the frames protobuf's own serialisation
// gives. The fixture plays the service: SetUp listens on a socket in a temporary folder, and
// connect hands that path to the link, accepts it and consumes its greeting. A test must call
// connect first, since the greeting would otherwise stand before its chunks on the stream. After
// that, send_data queues a frame and read_exactly turns the loop until the bytes have arrived.
std::string frame_of(const zm::ClientMessage& message)
{
    const std::string payload = message.SerializePartialAsString();
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame;
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>(n >> shift));
    return frame + payload;
}

class ZomritChunkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx_log_t::level_ = qx_log_t::error;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        monitor_fd = fds[1];
        inventory.reset(new vx_inventory_t(fds[0]));
        char dir_template[] = "/tmp/vx-chunk-XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/zomrit.sock";
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed first because std::string::copy adds no terminator; copying at most size - 1
        // bytes leaves a zero at the end of the path.
        sockaddr_un address = sockaddr_un();
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // With the listener ready, the kernel can complete a local connect before accept4 is
        // called, so one thread can play both sides.
        ASSERT_EQ(::listen(listener, 1), 0);
    }

    void TearDown() override
    {
        // The link is stopped and released before the application object it was created with. Both
        // checks here allow for a test that failed before connecting or before a descriptor was
        // opened.
        if (link)
            link->stop();
        link.reset();
        inventory.reset();
        for (int fd : {service, listener, monitor_fd})
            if (fd >= 0)
                ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }

    // Connects the link and reads away its HELLO.
    void connect()
    {
        link = vx_zomrit_connection_t::create(inventory.get(), "chunk");
        // Delivers the path as an answered socket request would. The accept below blocks while the
        // loop stands still, so the link has to start its connect within this call.
        link->handle_get_zomrit_socket(kz::EC_OK, path);
        service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(service, 0);
        zm::ClientMessage hello;
        hello.set_tag(zm::ClientMessage::HELLO);
        hello.set_origin(kz::APP_VEXAD);
        // The link runs inside the test, so the pid it reports is the test's own.
        hello.set_origin_pid(static_cast<uint32_t>(::getpid()));
        hello.set_flow_control(true);
        EXPECT_EQ(read_exactly(frame_of(hello).size()), frame_of(hello));
    }

    // Runs the loop until `n` bytes have come from the link.
    std::string read_exactly(std::size_t n)
    {
        // Returns fewer bytes after ten seconds, and the caller's comparison then fails instead of
        // hanging.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<char> piece(64 * 1024);
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            inventory->get_io_service().run_for(std::chrono::milliseconds(5));
            // Must not block, because the link needs the loop above to write the rest. Asking for
            // at most the missing bytes leaves a following frame in the socket.
            const ssize_t r = ::recv(service, piece.data(), std::min(piece.size(), n - got.size()), MSG_DONTWAIT);
            if (r > 0)
                got.append(piece.data(), static_cast<std::size_t>(r));
        }
        return got;
    }

    int monitor_fd = -1;
    int listener = -1;
    int service = -1;
    std::string dir;
    std::string path;
    std::unique_ptr<vx_inventory_t> inventory;
    std::shared_ptr<vx_zomrit_connection_t> link;
};

TEST_F(ZomritChunkTest, FramesAreTheWholeMessagesBytes)
{
    connect();
    // Lengths at each varint boundary, and job ids of one to five bytes.
    const std::vector<std::size_t> sizes = {1, 127, 128, 16383, 16384, 2097151, 2097152};
    // 300 takes two varint bytes, 70000 three and UINT32_MAX five. The ids repeat after five
    // sizes, so 2097151 goes with job 0 and 2097152 with job 1.
    const std::vector<uint32_t> jobs = {0, 1, 300, 70000, UINT32_MAX};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const uint32_t job = jobs[i % jobs.size()];
        SCOPED_TRACE("size " + std::to_string(sizes[i]) + ", job " + std::to_string(job));
        std::string data(sizes[i], '\0');
        // A changing pattern, shifted by i for each size, makes misplaced or stale bytes visible
        // where a constant fill would not.
        for (std::size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<char>(k * 7 + i);
        link->send_data(job, boost::asio::buffer(data));
        zm::ClientMessage whole;
        whole.set_tag(zm::ClientMessage::DATA_CHUNK);
        whole.set_job_id(job);
        whole.set_data(data);
        const std::string want = frame_of(whole);
        // Compared as a bool so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(read_exactly(want.size()) == want);
    }
}

TEST_F(ZomritChunkTest, AnOversizedChunkThrowsAndQueuesNothing)
{
    connect();
    // 0x4000000 is exactly 64 MiB of data, so the tag, job id and length fields push the payload
    // beyond that.
    const std::string big(0x4000000, 'x');
    EXPECT_THROW(link->send_data(1, boost::asio::buffer(big)), boost::system::system_error);
    // The next frame is whole and first.
    link->send_data(2, boost::asio::buffer("ab", 2));
    zm::ClientMessage whole;
    whole.set_tag(zm::ClientMessage::DATA_CHUNK);
    whole.set_job_id(2);
    whole.set_data("ab");
    // Had the refused chunk left even a header in the queue, those bytes would come first and
    // break the match.
    EXPECT_EQ(read_exactly(frame_of(whole).size()), frame_of(whole));
}

// Producers get no credit while a full send queue waits for the service,
// however much credit it granted; window_replenished wakes them once the
// queue has drained.
TEST_F(ZomritChunkTest, AFullSendQueueGrantsNothingUntilItDrains)
{
    connect();
    int emitted = 0;
    link->window_replenished.connect([&emitted]() { ++emitted; });
    zm::ServerMessage grant;
    grant.set_tag(zm::ServerMessage::ADJUST_WINDOW);
    grant.set_window_change(1 << 30);
    const std::string payload = grant.SerializePartialAsString();
    google::protobuf::io::ArrayInputStream in(payload.data(), static_cast<int>(payload.size()));
    link->on_message(in);
    ASSERT_EQ(emitted, 1);
    const std::string data(vx_zomrit_connection_t::max_stream_backlog, 'q');
    EXPECT_EQ(link->acquire_window(data.size()), data.size());
    link->release_window(data.size());
    // The socket takes part of the first chunk at once; the second waits
    // whole in the queue behind the rest of the first.
    link->send_data(1, boost::asio::buffer(data));
    EXPECT_EQ(link->acquire_window(data.size()), data.size());
    link->release_window(data.size());
    link->send_data(1, boost::asio::buffer(data));
    EXPECT_EQ(link->acquire_window(4096), 0u);
    EXPECT_EQ(link->credit(), (1 << 30) - 2 * static_cast<int32_t>(data.size()));
    zm::ClientMessage whole;
    whole.set_tag(zm::ClientMessage::DATA_CHUNK);
    whole.set_job_id(1);
    whole.set_data(data);
    const std::string frame = frame_of(whole);
    EXPECT_TRUE(read_exactly(2 * frame.size()) == frame + frame);
    EXPECT_EQ(emitted, 2);
    EXPECT_EQ(link->acquire_window(4096), 4096u);
}

} // namespace
