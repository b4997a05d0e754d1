/*
 * Keeps named option values in insertion order and converts them to and from kz::LexMap. Lookup,
 * insertion and loading all go through find(), so spellings that differ only in case or
 * underscores share one entry. Nested maps are handled by recursion: a value holds another map,
 * whose assign(), to_message() or dump() does the same work one level down.
 */
#include "framework/qx_lexmap.hpp"

#include "framework/qx_log.hpp"
#include "lexmap.pb.h"

qx_lexmap_t::qx_lexmap_t()
{
}

qx_lexmap_t::qx_lexmap_t(const kz::LexMap& map)
{
    assign(map);
}

void qx_lexmap_t::assign(const kz::LexMap& map)
{
    entries_.clear();
    for (const kz::LexOption& option : map.option()) {
        // Finds the entry of an earlier option with the same name or adds one, which is how
        // duplicates merge: max_size with "1" and then MaxSize with "2" leave one entry, max_size,
        // listing both.
        qx_lexvalue_t& value = (*this)[option.key()];
        switch (option.data_case()) {
        case kz::LexOption::kValue: {
            qx_lexvalue_t::list_t& list = value.mutable_list();
            list.insert(list.end(), option.value().item().begin(), option.value().item().end());
            break;
        }
        case kz::LexOption::kMap:
            // Only the map part is replaced; a list stored earlier under this name stays beside
            // it.
            value.mutable_map().assign(option.map());
            break;
        // The entry made above remains, with neither list nor map.
        case kz::LexOption::DATA_NOT_SET:
            break;
        }
    }
}

void qx_lexmap_t::to_message(kz::LexMap& message) const
{
    for (const entry_t& entry : entries_) {
        kz::LexOption* option = message.add_option();
        option->set_key(entry.first);
        if (const qx_lexvalue_t::list_t* list = entry.second.list()) {
            // Calling mutable_value() selects the list case even when no item follows, so an empty
            // list does not turn into an absent one. The nested map below works alike.
            kz::LexValue* value = option->mutable_value();
            for (const std::string& text : *list)
                value->add_item(text);
        } else if (const qx_lexmap_t* map = entry.second.map()) {
            map->to_message(*option->mutable_map());
        }
    }
}

const qx_lexvalue_t* qx_lexmap_t::find(const std::string& name) const
{
    // The search is linear and computes the key of each entry it visits, so its cost grows with
    // the number of entries.
    const std::string key = qx_lex_key(name);
    for (const entry_t& entry : entries_) {
        if (qx_lex_key(entry.first) == key)
            return &entry.second;
    }
    return nullptr;
}

qx_lexvalue_t* qx_lexmap_t::find(const std::string& name)
{
    // Casting const away is sound because this overload is called on a non-const map.
    return const_cast<qx_lexvalue_t*>(static_cast<const qx_lexmap_t&>(*this).find(name));
}

qx_lexvalue_t& qx_lexmap_t::operator[](const std::string& name)
{
    if (qx_lexvalue_t* value = find(name))
        return *value;
    entries_.emplace_back(name, qx_lexvalue_t());
    return entries_.back().second;
}

bool qx_lexmap_t::operator==(const qx_lexmap_t& other) const
{
    if (entries_.size() != other.entries_.size())
        return false;
    // Position counts: the same entries in another order make the maps unequal.
    for (entries_t::size_type i = 0; i < entries_.size(); ++i) {
        if (!qx_lex_same_name(entries_[i].first, other.entries_[i].first) ||
            entries_[i].second != other.entries_[i].second)
            return false;
    }
    return true;
}

void qx_lexmap_t::dump(int level, const std::string& prefix) const
{
    // Returns before any path strings are built for a level that is not logged.
    if (level < qx_log_t::level_)
        return;
    if (entries_.empty())
        QX_LOG(level, prefix << "<empty map>");
    for (const entry_t& entry : entries_)
        entry.second.dump(level, prefix + entry.first);
}
