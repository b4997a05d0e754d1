#pragma once
// An option tree: an ordered sequence of named values, looked up by name with
// qx_lex_same_name; the native form of kz::LexMap.
#include <deque>
#include <string>
#include <utility>

#include "framework/qx_lex_name.hpp"
#include "framework/qx_lexvalue.hpp"

namespace kz { class LexMap; }

class qx_lexmap_t {
public:
    // The name as first inserted, and its value.
    typedef std::pair<std::string, qx_lexvalue_t> entry_t;
    // A deque, so that a value found or added stays where it is while later
    // entries are appended.
    typedef std::deque<entry_t> entries_t;

    qx_lexmap_t();
    explicit qx_lexmap_t(const kz::LexMap& map);

    // Replaces every entry; options of the same name merge into one entry
    // (lists concatenate, a later nested map replaces an earlier one).
    void assign(const kz::LexMap& map);
    // Appends one option per entry; a value with both parts gives its list.
    void to_message(kz::LexMap& message) const;

    const qx_lexvalue_t* find(const std::string& name) const;
    qx_lexvalue_t* find(const std::string& name);
    // The value of that name, appended empty (spelled as passed) if new.
    qx_lexvalue_t& operator[](const std::string& name);

    const entries_t& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    entries_t::size_type size() const { return entries_.size(); }

    bool operator==(const qx_lexmap_t& other) const;
    bool operator!=(const qx_lexmap_t& other) const { return !(*this == other); }

    // Logs prefix and "<empty map>", or each entry's value under prefix
    // followed by the entry's name.
    void dump(int level, const std::string& prefix) const;

private:
    entries_t entries_;
};
