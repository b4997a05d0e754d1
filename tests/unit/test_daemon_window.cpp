// The network-data link's credit window, as one table: each row runs its
// steps on a fresh link and checks the credit, what was granted and how
// often window_replenished fired after each step.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "daemon/vx_inventory.hpp"
#include "daemon/vx_zomrit_connection.hpp"
#include "framework/qx_log.hpp"

#include "zomrit_client_ipc.pb.h"

namespace {

// Checks credit accounting by calling a link directly, without running the event loop. Steps take
// credit with acquire_window, return it with release_window, or change it through an ADJUST_WINDOW
// message handed to on_message. The link's state carries over from one step to the next within a
// row, and so does the count of emissions. The last two tests cover a message without a change and
// several slots competing for the same credit.
enum op_t { acquire, release, adjust };

// The amount is 64 bits wide so that one type can hold negative changes, a release above 32 bits,
// and -1 as the mark for SIZE_MAX.
struct step_t {
    op_t op;
    int64_t amount;       // wanted, released, or the window change
    int64_t granted;      // acquire only
    int32_t credit;       // after the step
    // Counted from the start of the row, not per step: a step that emits nothing repeats the
    // number before it.
    int emitted;          // emissions so far
};

struct row_t {
    const char* name;
    std::vector<step_t> steps;
};

// The signal fires when credit goes from zero or below to above zero: -5, then -2, then 1 emits
// once, at the last step. Credit wraps at 32 bits: -7 plus INT32_MIN lands on INT32_MAX - 6, yet a
// negative change does not emit even then. INT32_MAX plus 1 becomes INT32_MIN, and climbing back
// through 0 to 1 emits again. A release of 2^32 + 5 counts as 5.
const std::vector<row_t> rows = {
    {"a fresh link grants nothing", {{acquire, 100, 0, 0, 0}, {release, 0, 0, 0, 0}}},
    {"credit 10 grants 4, then 6", {{adjust, 10, 0, 10, 1}, {acquire, 4, 4, 6, 1}, {acquire, 100, 6, 0, 1}}},
    {"-5, +3, +3 emits once", {{adjust, -5, 0, -5, 0}, {adjust, 3, 0, -2, 0}, {adjust, 3, 0, 1, 1}}},
    {"release of 0 at 0 emits nothing", {{release, 0, 0, 0, 0}}},
    {"a release from 0 emits", {{release, 4096, 0, 4096, 1}, {acquire, 4096, 4096, 0, 1}, {release, 1, 0, 1, 2}}},
    {"+10 at 2 emits nothing more", {{adjust, 2, 0, 2, 1}, {adjust, 10, 0, 12, 1}}},
    {"a change of 0 emits nothing", {{adjust, 0, 0, 0, 0}}},
    {"a negative change never emits",
     {{adjust, -7, 0, -7, 0}, {adjust, INT32_MIN, 0, INT32_MAX - 6, 0}, {adjust, -1, 0, INT32_MAX - 7, 0}}},
    {"wrap past the top to the bottom",
     {{adjust, INT32_MAX, 0, INT32_MAX, 1}, {adjust, 1, 0, INT32_MIN, 1}, {release, 1, 0, INT32_MIN + 1, 1},
      {adjust, INT32_MAX, 0, 0, 1}, {adjust, 1, 0, 1, 2}}},
    {"a grant is bounded by the credit, not by size_t",
     {{adjust, INT32_MAX, 0, INT32_MAX, 1}, {acquire, -1 /* SIZE_MAX */, INT32_MAX, 0, 1}}},
    {"a release wraps at 32 bits", {{release, (int64_t(1) << 32) + 5, 0, 5, 1}}},
};

class WindowTest : public ::testing::Test {
protected:
    // The application object takes one end of the pair as its monitor connection; the test holds
    // the other so that it stays open.
    void SetUp() override
    {
        qx_log_t::level_ = qx_log_t::error;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_fd = fds[1];
        inventory.reset(new vx_inventory_t(fds[0]));
    }

    void TearDown() override
    {
        // The application object goes first, while the far end of its monitor connection is still
        // open.
        inventory.reset();
        ::close(peer_fd);
    }

    // The link is never given a socket, so its credit starts at 0 and moves only by what the test
    // does.
    std::shared_ptr<vx_zomrit_connection_t> link()
    {
        return vx_zomrit_connection_t::create(inventory.get(), "window");
    }

    // Goes through the message parser instead of setting credit directly, so decoding a negative
    // change is covered as well. The payload has no length prefix.
    static void adjust_window(vx_zomrit_connection_t& link, int32_t change)
    {
        zm::ServerMessage message;
        message.set_tag(zm::ServerMessage::ADJUST_WINDOW);
        message.set_window_change(change);
        std::string payload = message.SerializePartialAsString();
        // The stream reads from payload without copying it, so payload must outlive the on_message
        // call.
        google::protobuf::io::ArrayInputStream in(payload.data(), static_cast<int>(payload.size()));
        link.on_message(in);
    }

    int peer_fd = -1;
    std::unique_ptr<vx_inventory_t> inventory;
};

TEST_F(WindowTest, Table)
{
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.name);
        // A new link for each row resets credit to 0; the application object is shared by all
        // rows.
        std::shared_ptr<vx_zomrit_connection_t> window = link();
        int emitted = 0;
        window->window_replenished.connect([&emitted]() { ++emitted; });
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const step_t& step = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.op == acquire) {
                // The table cannot hold SIZE_MAX in a signed field, so a negative amount stands
                // for it.
                const std::size_t wanted = step.amount < 0 ? SIZE_MAX : static_cast<std::size_t>(step.amount);
                EXPECT_EQ(window->acquire_window(wanted), static_cast<std::size_t>(step.granted));
            } else if (step.op == release) {
                window->release_window(static_cast<std::size_t>(step.amount));
            } else {
                adjust_window(*window, static_cast<int32_t>(step.amount));
            }
            EXPECT_EQ(window->credit(), step.credit);
            EXPECT_EQ(emitted, step.emitted);
        }
    }
}

TEST_F(WindowTest, AnAbsentChangeIsZero)
{
    std::shared_ptr<vx_zomrit_connection_t> window = link();
    int emitted = 0;
    window->window_replenished.connect([&emitted]() { ++emitted; });
    zm::ServerMessage message;
    // Only the tag is set. The missing change must count as 0, leaving the credit alone and firing
    // nothing.
    message.set_tag(zm::ServerMessage::ADJUST_WINDOW);
    std::string payload = message.SerializePartialAsString();
    google::protobuf::io::ArrayInputStream in(payload.data(), static_cast<int>(payload.size()));
    window->on_message(in);
    EXPECT_EQ(window->credit(), 0);
    EXPECT_EQ(emitted, 0);
}

// A slot may take credit and disconnect itself during the emission; the next
// slot sees what the earlier one left.
TEST_F(WindowTest, SlotsShareTheCreditInOrder)
{
    std::shared_ptr<vx_zomrit_connection_t> window = link();
    std::vector<std::size_t> grants;
    // Declared ahead of the slots because each slot disconnects itself through its own variable,
    // which is assigned before the first emission.
    boost::signals2::connection first, second;
    first = window->window_replenished.connect([&]() {
        grants.push_back(window->acquire_window(6));
        first.disconnect();
    });
    second = window->window_replenished.connect([&]() {
        grants.push_back(window->acquire_window(6));
        second.disconnect();
    });
    // Credit 10 fires the signal once: the first slot asks for 6 and gets 6, the second asks for 6
    // and gets the remaining 4.
    adjust_window(*window, 10);
    EXPECT_EQ(grants, (std::vector<std::size_t>{6, 4}));
    EXPECT_EQ(window->credit(), 0);
    // Both slots removed themselves while the signal was being emitted, and neither removal kept
    // the second slot from running.
    EXPECT_EQ(window->window_replenished.num_slots(), 0u);
}

} // namespace
