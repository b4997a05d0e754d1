#pragma once
// The value of one option of an option tree: a list of texts and a nested
// map, each present or absent.
#include <memory>
#include <string>
#include <vector>

namespace kz { class LexOption; }
class qx_lexmap_t;

class qx_lexvalue_t {
public:
    typedef std::vector<std::string> list_t;

    qx_lexvalue_t();
    explicit qx_lexvalue_t(const list_t& list);
    explicit qx_lexvalue_t(const qx_lexmap_t& map);
    // The option's list or map; its key is not part of the value.
    explicit qx_lexvalue_t(const kz::LexOption& option);
    qx_lexvalue_t(const qx_lexvalue_t& other);
    qx_lexvalue_t(qx_lexvalue_t&& other) noexcept;
    qx_lexvalue_t& operator=(const qx_lexvalue_t& other);
    qx_lexvalue_t& operator=(qx_lexvalue_t&& other) noexcept;
    ~qx_lexvalue_t();

    // The part, or null when absent.
    const list_t* list() const { return list_.get(); }
    const qx_lexmap_t* map() const { return map_.get(); }
    // The part, created empty when absent.
    list_t& mutable_list();
    qx_lexmap_t& mutable_map();

    // Lists compare exactly, case included; maps by qx_lexmap_t's equality.
    bool operator==(const qx_lexvalue_t& other) const;
    bool operator!=(const qx_lexvalue_t& other) const { return !(*this == other); }

    // Logs `path = "text"` per list text, `path = <empty list>`,
    // `path = <empty map>`, the map's lines under "path.", or `path = <nil>`.
    void dump(int level, const std::string& path) const;

private:
    // Declared in this order so that the map is deleted before the list.
    std::unique_ptr<list_t> list_;
    std::unique_ptr<qx_lexmap_t> map_;
};
