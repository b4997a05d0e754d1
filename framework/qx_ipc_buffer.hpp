#pragma once
// One byte buffer of a message link. Storage of up to keep_limit bytes is
// kept from one use to the next; larger storage is given up after use, so a
// single big message does not pin its memory for the life of the link.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/noncopyable.hpp>

class qx_ipc_buffer_t : private boost::noncopyable {
public:
    static constexpr uint32_t keep_limit = 0x100000;

    uint32_t capacity = 0;                   // bytes allocated
    uint32_t size = 0;                       // bytes in use
    std::unique_ptr<unsigned char[]> data;   // owned, or null

    bool empty() const { return size == 0; }

    // Makes room for `needed` bytes and sets the size to it. Storage that is
    // too small or too big to keep is replaced by exactly `needed` bytes
    // (no growth factor); the first `keep` bytes survive the replacement.
    void resize(uint32_t needed, uint32_t keep = 0)
    {
        if (capacity > keep_limit || capacity < needed) {
            std::unique_ptr<unsigned char[]> fresh(new unsigned char[needed]);
            if (keep != 0)
                std::memcpy(fresh.get(), data.get(), keep);
            data = std::move(fresh);
            capacity = needed;
        }
        size = needed;
    }

    // Makes room for `needed` bytes behind the bytes in use, which survive,
    // and sets the size to it. An empty buffer takes the storage policy of
    // resize(). A buffer that holds bytes grows geometrically instead of to
    // exactly `needed` (within keep_limit while that suffices), and keeps
    // storage above keep_limit until it is consumed: a run of small sends
    // while a write is in flight would otherwise copy the whole queue once
    // per send, which for a directory of some 30000 files stalls the event
    // loop for seconds.
    void grow(uint32_t needed)
    {
        if (size == 0) {
            resize(needed);
            return;
        }
        if (capacity < needed) {
            const uint64_t doubled = uint64_t(capacity) * 2;
            uint64_t room = needed <= keep_limit ? std::min<uint64_t>(doubled, keep_limit) : doubled;
            room = std::min<uint64_t>(std::max<uint64_t>(room, needed), UINT32_MAX);
            std::unique_ptr<unsigned char[]> fresh(new unsigned char[room]);
            std::memcpy(fresh.get(), data.get(), size);
            data = std::move(fresh);
            capacity = static_cast<uint32_t>(room);
        }
        size = needed;
    }

    // Called when the contents have been consumed.
    void done()
    {
        if (capacity > keep_limit)
            release();
        else
            size = 0;
    }

    void release()
    {
        data.reset();
        capacity = 0;
        size = 0;
    }

    void swap(qx_ipc_buffer_t& other)
    {
        std::swap(capacity, other.capacity);
        std::swap(size, other.size);
        data.swap(other.data);
    }
};
