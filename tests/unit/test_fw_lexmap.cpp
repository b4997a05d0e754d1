// Option names and option trees: key forms, conversions to and from
// kz::LexMap, merging of same-name options, equality.
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/qx_lexmap.hpp"
#include "lexmap.pb.h"

namespace {

// Checks option names and the ordered option tree built on them. Names are compared by a key
// without underscores and case, and the tree uses the same rule for lookup, merging and equality.
// A value has two independent parts, a list and a nested map, and an absent part is not the same
// as an empty one. Trees are filled from a kz::LexMap message or through operator[], and written
// back by to_message, which can carry just one of the two parts.
typedef qx_lexvalue_t::list_t list_t;

void add_list(kz::LexMap& map, const std::string& key, std::initializer_list<const char*> items)
{
    kz::LexOption* option = map.add_option();
    option->set_key(key);
    // Called even for no items, because this call selects the list in the message. An empty list
    // therefore differs from an option without data.
    kz::LexValue* value = option->mutable_value();
    for (const char* item : items)
        value->add_item(item);
}

// The returned map stays owned by the message, and asking for it marks the option as a map even if
// nothing is added.
kz::LexMap* add_map(kz::LexMap& map, const std::string& key)
{
    kz::LexOption* option = map.add_option();
    option->set_key(key);
    return option->mutable_map();
}

// Underscores are dropped and letters lowered, while other characters stay: "a-b.C" becomes
// "a-b.c". A name made of underscores alone has the same empty key as the empty name.
TEST(FwLexName, KeyForms)
{
    const struct {
        const char* name;
        const char* key;
    } rows[] = {
        { "Tag_One", "tagone" },
        { "Max_File_Size", "maxfilesize" },
        { "MaxFileSize", "maxfilesize" },
        { "", "" },
        { "___", "" },
        { "_a_B_", "ab" },
        { "a-b.C", "a-b.c" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.key, qx_lex_key(row.name));
    }
}

TEST(FwLexName, SameName)
{
    const struct {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        { "tag_one", "TagOne", true },
        { "a_", "A", true },
        { "max_file_size", "MaxFileSize", true },
        { "", "___", true },
        { "tag1", "tag_2", false },
        { "tag", "tags", false },
        { "a-b", "ab", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b);
        EXPECT_EQ(row.same, qx_lex_same_name(row.a, row.b));
        // The comparison has to give the same answer in both directions, also when one name ends
        // before the other.
        EXPECT_EQ(row.same, qx_lex_same_name(row.b, row.a));
    }
}

// The first character and the one after a dropped underscore are raised and copied, even if that
// character is itself an underscore. So "a__b" drops the first underscore and copies the second,
// giving "A_b", and "_x" keeps its leading one. A trailing underscore disappears.
TEST(FwLexName, CamelNames)
{
    const struct {
        const char* name;
        const char* camel;
    } rows[] = {
        { "max_file_size", "MaxFileSize" },
        { "a__b", "A_b" },
        { "port", "Port" },
        { "ab_", "Ab" },
        { "_x", "_x" },
        { "__", "_" },
        { "a_1", "A1" },
        { "Already_Camel", "AlreadyCamel" },
        { "", "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.camel, qx_lex_camel_name(row.name));
    }
}

// Letters, digits and underscores count, and unlike in C a digit may come first. The empty name is
// refused.
TEST(FwLexName, Identifiers)
{
    const struct {
        const char* name;
        bool identifier;
    } rows[] = {
        { "", false },
        { "a-b", false },
        { "a b", false },
        { "a.b", false },
        { "_", true },
        { "Tag_1", true },
        { "9", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.identifier, qx_lex_is_identifier(row.name));
    }
}

// Six options shrink to three entries. An entry keeps the place and the spelling of its first
// option, and the items of later lists are appended to it.
TEST(FwLexMap, AssignMergesSameNames)
{
    kz::LexMap message;
    add_list(message, "Port", { "1" });
    add_list(message, "port", { "2" });
    add_map(message, "sub")->add_option()->set_key("first");
    add_list(*add_map(message, "S_U_B"), "second", { "x" });
    message.add_option()->set_key("Nothing");
    add_list(message, "nothing", {});

    qx_lexmap_t map(message);
    ASSERT_EQ(3u, map.size());
    EXPECT_EQ("Port", map.entries()[0].first);
    ASSERT_NE(nullptr, map.entries()[0].second.list());
    EXPECT_EQ((list_t{ "1", "2" }), *map.entries()[0].second.list());
    EXPECT_EQ(nullptr, map.entries()[0].second.map());

    // A later nested map replaces an earlier one.
    EXPECT_EQ("sub", map.entries()[1].first);
    const qx_lexmap_t* sub = map.entries()[1].second.map();
    ASSERT_NE(nullptr, sub);
    // One entry and not two: "first" went away with the earlier map, so nested maps are not merged
    // as lists are.
    ASSERT_EQ(1u, sub->size());
    EXPECT_EQ("second", sub->entries()[0].first);

    // An option without data adds an entry with neither part; a later empty
    // list gives it an empty list.
    EXPECT_EQ("Nothing", map.entries()[2].first);
    ASSERT_NE(nullptr, map.entries()[2].second.list());
    EXPECT_TRUE(map.entries()[2].second.list()->empty());

    // Assigning again starts from nothing.
    kz::LexMap other;
    add_list(other, "only", { "o" });
    map.assign(other);
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(nullptr, map.find("port"));
}

TEST(FwLexMap, ToMessage)
{
    qx_lexmap_t map;
    map["list"].mutable_list() = { "a", "b" };
    map["empty_list"].mutable_list();
    map["nested"].mutable_map()["inner"].mutable_list().push_back("i");
    // operator[] alone creates an entry with neither a list nor a map.
    map["nil"];
    // The message holds either a list or a map, so for a value with both the list is written and
    // the map is left out.
    qx_lexvalue_t& both = map["both"];
    both.mutable_list().push_back("l");
    both.mutable_map()["hidden"];

    kz::LexMap message;
    message.add_option()->set_key("kept");
    map.to_message(message);

    // to_message appends and does not clear: the option already there plus five entries makes six,
    // in the order of insertion.
    ASSERT_EQ(6, message.option_size());
    EXPECT_EQ("kept", message.option(0).key());
    const struct {
        const char* key;
        kz::LexOption::DataCase data;
        int items;
    } rows[] = {
        { "list", kz::LexOption::kValue, 2 },
        { "empty_list", kz::LexOption::kValue, 0 },
        { "nested", kz::LexOption::kMap, 0 },
        { "nil", kz::LexOption::DATA_NOT_SET, 0 },
        { "both", kz::LexOption::kValue, 1 },
    };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(rows[i].key);
        // The index is shifted by one to step over the "kept" option.
        const kz::LexOption& option = message.option(i + 1);
        EXPECT_EQ(rows[i].key, option.key());
        EXPECT_EQ(rows[i].data, option.data_case());
        // Where the option holds no list, value() gives the default message with no items, so this
        // is valid for the map and empty rows too.
        EXPECT_EQ(rows[i].items, option.value().item_size());
    }
    ASSERT_EQ(1, message.option(3).map().option_size());
    EXPECT_EQ("inner", message.option(3).map().option(0).key());
    EXPECT_EQ("i", message.option(3).map().option(0).value().item(0));
    EXPECT_TRUE(message.IsInitialized());

    // Back again: the same tree, except that "both" lost its map.
    message.mutable_option()->DeleteSubrange(0, 1);
    const qx_lexmap_t back(message);
    qx_lexmap_t expected(map);
    // The whole value is replaced, which removes the map that could not be written.
    expected["both"] = qx_lexvalue_t(list_t{ "l" });
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(nullptr, back.find("nil")->list());
    EXPECT_EQ(nullptr, back.find("nil")->map());
}

TEST(FwLexMap, Equality)
{
    qx_lexmap_t base;
    base["Port"].mutable_list() = { "1", "2" };
    base["sub"].mutable_map()["x"];

    const struct {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each row can carry its
        // own change.
        void (*change)(qx_lexmap_t&);
        bool equal;
    } rows[] = {
        { "unchanged", [](qx_lexmap_t&) {}, true },
        { "name spelled differently",
          [](qx_lexmap_t& m) {
              // Rebuilds the tree with other spellings in the same order, which must still count
              // as equal.
              qx_lexmap_t r;
              r["p_o_r_t"] = *m.find("port");
              r["SUB"] = *m.find("sub");
              m = r;
          },
          true },
        { "text case", [](qx_lexmap_t& m) { (*m.find("port")->mutable_list().begin()) = "1 "; }, false },
        { "list order", [](qx_lexmap_t& m) { m.find("port")->mutable_list() = { "2", "1" }; }, false },
        { "entry order",
          [](qx_lexmap_t& m) {
              // The same two entries in reverse order: the order of entries is part of equality,
              // just like the order of list items.
              qx_lexmap_t r;
              r["sub"] = *m.find("sub");
              r["Port"] = *m.find("port");
              m = r;
          },
          false },
        { "extra entry", [](qx_lexmap_t& m) { m["more"]; }, false },
        { "map added to a list", [](qx_lexmap_t& m) { m.find("port")->mutable_map(); }, false },
        { "empty list added to a map", [](qx_lexmap_t& m) { m.find("sub")->mutable_list(); }, false },
        { "nested entry", [](qx_lexmap_t& m) { m.find("sub")->mutable_map()["x"].mutable_list(); }, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new copy for each row keeps one change from reaching the next.
        qx_lexmap_t changed(base);
        row.change(changed);
        EXPECT_EQ(row.equal, changed == base);
        EXPECT_EQ(row.equal, base == changed);
        // Checks operator!= separately, as it has to be the exact opposite of operator==.
        EXPECT_NE(row.equal, changed != base);
    }
}

TEST(FwLexMap, LookupAndValues)
{
    qx_lexmap_t map;
    // This reference is used after a hundred more entries are added, so the storage must not move
    // existing values when it grows.
    qx_lexvalue_t& first = map["Max_Size"];
    first.mutable_list().push_back("10");
    for (int i = 0; i < 100; ++i)
        map["key" + std::to_string(i)];
    // The first value stays where it was while entries are appended.
    EXPECT_EQ(&first, map.find("maxsize"));
    // Another spelling finds the existing entry, so the count below is 1 + 100 = 101 and the first
    // spelling stays.
    EXPECT_EQ(&first, &map["MAXSIZE"]);
    EXPECT_EQ("Max_Size", map.entries()[0].first);
    EXPECT_EQ(101u, map.size());
    EXPECT_EQ(nullptr, map.find("max_sizes"));

    // Copies are deep; assignment removes the parts the other lacks.
    qx_lexvalue_t copy(first);
    copy.mutable_list().push_back("20");
    EXPECT_EQ(1u, first.list()->size());
    qx_lexvalue_t holder(map);
    // Clears the list inside the copied tree; the original must still have its one item.
    holder.mutable_map()["Max_Size"].mutable_list().clear();
    EXPECT_EQ(1u, map.find("max_size")->list()->size());
    copy = qx_lexvalue_t();
    EXPECT_EQ(nullptr, copy.list());
    EXPECT_EQ(nullptr, copy.map());

    // A value built from an option takes its data and not its key, since the name belongs to the
    // entry that holds the value.
    kz::LexOption option;
    option.set_key("ignored");
    add_list(*option.mutable_map(), "k", { "v" });
    const qx_lexvalue_t from_option(option);
    EXPECT_EQ(nullptr, from_option.list());
    ASSERT_NE(nullptr, from_option.map());
    EXPECT_EQ((list_t{ "v" }), *from_option.map()->find("K")->list());
}

} // namespace
