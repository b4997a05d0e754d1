// The log dump of an option tree, recorded by a sink of this test.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/qx_lexmap.hpp"
#include "framework/qx_log.hpp"

namespace {

// Every line that arrives is kept as a pair of level and text, in order of arrival. The two
// overrides that get no level store -1, so a line that came through either of them fails the level
// comparison in dump().
class recording_log_t : public qx_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override { lines.emplace_back(level, text); }
    void write(const std::string& name, int n, const std::string& text) override
    {
        lines.emplace_back(-1, name + std::to_string(n) + text);
    }
    void write_no_memory() override { lines.emplace_back(-1, "no memory"); }

    std::vector<std::pair<int, std::string> > lines;
};

class FwLexMapDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        qx_log_t::set(sink_);
        // With the threshold at info, the info, warning and error rows pass, and the debug row of
        // Lines must produce nothing.
        qx_log_t::level_ = qx_log_t::info;
    }

    std::vector<std::string> dump(const qx_lexmap_t& map, int level, const std::string& prefix)
    {
        // One test calls this for several rows, so lines of the row before must go first or they
        // would be counted again.
        sink_->lines.clear();
        map.dump(level, prefix);
        std::vector<std::string> texts;
        for (const auto& line : sink_->lines) {
            // A fatal ASSERT needs a function that returns void, so a wrong level is only recorded
            // here and the texts are still returned for comparison.
            EXPECT_EQ(level, line.first) << line.second;
            texts.push_back(line.second);
        }
        return texts;
    }

    std::shared_ptr<recording_log_t> sink_ = std::make_shared<recording_log_t>();
};

TEST_F(FwLexMapDump, Lines)
{
    qx_lexmap_t tree;
    tree["Port"].mutable_list() = { "1", "2" };
    tree["empty_list"].mutable_list();
    // This reference is used again for the "no prefix" row, after more keys have gone into the
    // tree, so adding keys must not move values already there.
    qx_lexmap_t& sub = tree["sub"].mutable_map();
    sub["a"].mutable_list() = { "x \"q\"" };
    // Merely naming a key creates it. With neither a list nor a map behind it, the value is dumped
    // as nil.
    sub["deeper"].mutable_map()["nil"];
    tree["empty_map"].mutable_map();
    tree["nil"];
    // One value can hold a list and a map together. The list lines come first, then those of the
    // map, and each empty part gets a line of its own.
    qx_lexvalue_t& both = tree["both"];
    both.mutable_list() = { "l" };
    both.mutable_map()["m"].mutable_list() = { "v" };
    qx_lexvalue_t& both_empty = tree["both_empty"];
    both_empty.mutable_list();
    both_empty.mutable_map();

    // Expected lines follow the order in which keys were added, not the alphabet: Port,
    // empty_list, sub and so on. Names are joined with dots, so prefix "cfg." with sub and a gives
    // cfg.sub.a. Quotes inside a value stay as they are. An empty map at the top has no name to
    // print, only the prefix.
    const struct {
        const char* name;
        qx_lexmap_t map;
        int level;
        const char* prefix;
        std::vector<std::string> lines;
    } rows[] = {
        { "tree", tree, qx_log_t::info, "cfg.",
          {
              "cfg.Port = \"1\"",
              "cfg.Port = \"2\"",
              "cfg.empty_list = <empty list>",
              "cfg.sub.a = \"x \"q\"\"",
              "cfg.sub.deeper.nil = <nil>",
              "cfg.empty_map = <empty map>",
              "cfg.nil = <nil>",
              "cfg.both = \"l\"",
              "cfg.both.m = \"v\"",
              "cfg.both_empty = <empty list>",
              "cfg.both_empty = <empty map>",
          } },
        { "no prefix", sub, qx_log_t::error, "", { "a = \"x \"q\"\"", "deeper.nil = <nil>" } },
        { "empty map", qx_lexmap_t(), qx_log_t::info, "cfg.", { "cfg.<empty map>" } },
        { "below the threshold", tree, qx_log_t::debug, "cfg.", {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.lines, dump(row.map, row.level, row.prefix));
    }
}

TEST_F(FwLexMapDump, ValueLines)
{
    const struct {
        const char* name;
        // A value is dumped under the name it is given, here "v", with no dot added. The list of
        // "a" and "" gives two lines, since an empty string is still an element.
        qx_lexvalue_t value;
        std::vector<std::string> lines;
    } rows[] = {
        { "nil", qx_lexvalue_t(), { "v = <nil>" } },
        { "list", qx_lexvalue_t(qx_lexvalue_t::list_t{ "a", "" }), { "v = \"a\"", "v = \"\"" } },
        { "empty list", qx_lexvalue_t(qx_lexvalue_t::list_t()), { "v = <empty list>" } },
        { "empty map", qx_lexvalue_t(qx_lexmap_t()), { "v = <empty map>" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sink_->lines.clear();
        row.value.dump(qx_log_t::warning, "v");
        std::vector<std::string> texts;
        for (const auto& line : sink_->lines)
            texts.push_back(line.second);
        EXPECT_EQ(row.lines, texts);
    }
}

} // namespace
