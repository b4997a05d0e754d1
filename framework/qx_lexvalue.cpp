/*
 * Holds a list and a map through separate owning pointers, so an option can have either, both or
 * neither, and an empty part differs from an absent one. Map and value contain each other: the
 * header only declares the map type, and the members that create, copy or delete one are defined
 * here, where the type is complete. Copying, comparing and dumping a nested map recurse through
 * qx_lexmap_t.
 */
#include "framework/qx_lexvalue.hpp"

#include "framework/qx_lexmap.hpp"
#include "framework/qx_log.hpp"
#include "lexmap.pb.h"

qx_lexvalue_t::qx_lexvalue_t()
{
}

qx_lexvalue_t::qx_lexvalue_t(const list_t& list) : list_(new list_t(list))
{
}

qx_lexvalue_t::qx_lexvalue_t(const qx_lexmap_t& map) : map_(new qx_lexmap_t(map))
{
}

qx_lexvalue_t::qx_lexvalue_t(const kz::LexOption& option)
{
    switch (option.data_case()) {
    case kz::LexOption::kValue:
        list_.reset(new list_t(option.value().item().begin(), option.value().item().end()));
        break;
    case kz::LexOption::kMap:
        map_.reset(new qx_lexmap_t(option.map()));
        break;
    case kz::LexOption::DATA_NOT_SET:
        break;
    }
}

// A deep copy: both parts are duplicated, so changing the copy leaves the source alone.
qx_lexvalue_t::qx_lexvalue_t(const qx_lexvalue_t& other)
    : list_(other.list_ ? new list_t(*other.list_) : nullptr),
      map_(other.map_ ? new qx_lexmap_t(*other.map_) : nullptr)
{
}

// Moving hands over the pointers and leaves the source with neither part.
qx_lexvalue_t::qx_lexvalue_t(qx_lexvalue_t&& other) noexcept = default;

qx_lexvalue_t& qx_lexvalue_t::operator=(const qx_lexvalue_t& other)
{
    if (this != &other) {
        // Copy first, so that a failed copy leaves this value as it was.
        qx_lexvalue_t copy(other);
        *this = std::move(copy);
    }
    return *this;
}

qx_lexvalue_t& qx_lexvalue_t::operator=(qx_lexvalue_t&& other) noexcept = default;

qx_lexvalue_t::~qx_lexvalue_t()
{
}

// The reference stays valid until this value is assigned to, moved from or destroyed.
qx_lexvalue_t::list_t& qx_lexvalue_t::mutable_list()
{
    if (!list_)
        list_.reset(new list_t);
    return *list_;
}

qx_lexmap_t& qx_lexvalue_t::mutable_map()
{
    if (!map_)
        map_.reset(new qx_lexmap_t);
    return *map_;
}

bool qx_lexvalue_t::operator==(const qx_lexvalue_t& other) const
{
    // Presence is compared first, so an empty list is unequal to no list, and the dereferences
    // below have both sides.
    if (bool(list_) != bool(other.list_) || bool(map_) != bool(other.map_))
        return false;
    if (list_ && *list_ != *other.list_)
        return false;
    return !map_ || *map_ == *other.map_;
}

void qx_lexvalue_t::dump(int level, const std::string& path) const
{
    if (level < qx_log_t::level_)
        return;
    if (list_) {
        if (list_->empty())
            QX_LOG(level, path << " = <empty list>");
        for (const std::string& text : *list_)
            QX_LOG(level, path << " = \"" << text << '"');
    }
    if (map_) {
        if (map_->empty())
            QX_LOG(level, path << " = <empty map>");
        else
            map_->dump(level, path + ".");
    }
    // The nil line appears only when both parts are absent; a value that has both logs its list
    // and then its map.
    if (!list_ && !map_)
        QX_LOG(level, path << " = <nil>");
}
