// Serials of the file-checking link past the 32-bit wrap: one still waiting
// for its answer is never given again.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/vx_gurdek_connection.hpp"

namespace {

typedef vx_gurdek_connection_t::request_index_t index_t;

struct row_t {
    const char* name;
    uint32_t from;
    std::vector<uint32_t> unanswered;
    uint32_t given;
};

const std::vector<row_t> rows = {
    {"nothing waits", 7, {}, 7},
    {"others wait", 7, {3, 9}, 7},
    {"the next one waits", 7, {7, 8, 10}, 9},
    {"the last before the wrap", UINT32_MAX - 1, {UINT32_MAX - 1}, UINT32_MAX},
    {"the last serial, free", UINT32_MAX, {}, UINT32_MAX},
    {"past the wrap, the first still waits", UINT32_MAX, {UINT32_MAX, 0, 1}, 2},
    {"past the wrap, only older ones wait", 0, {UINT32_MAX - 3, UINT32_MAX}, 0},
};

TEST(DaemonGurdekSerial, AnUnansweredSerialIsSkipped)
{
    for (const row_t& row : rows) {
        index_t requests;
        for (uint32_t serial : row.unanswered)
            requests.insert(vx_gurdek_connection_t::request_t{1, serial});
        EXPECT_EQ(vx_gurdek_connection_t::free_serial(row.from, requests), row.given) << row.name;
    }
}

TEST(DaemonGurdekSerial, AFullWindowAcrossTheWrap)
{
    // Every serial of a full window, across the wrap, is still unanswered:
    // the next one given is the first after them all.
    index_t requests;
    uint32_t serial = UINT32_MAX - 100;
    for (uint32_t i = 0; i < vx_gurdek_connection_t::max_outstanding; ++i)
        requests.insert(vx_gurdek_connection_t::request_t{i, serial++});
    EXPECT_EQ(vx_gurdek_connection_t::free_serial(UINT32_MAX - 100, requests),
              uint32_t(UINT32_MAX - 100 + vx_gurdek_connection_t::max_outstanding));
}

} // namespace
