#pragma once
// One byte buffer of a message link. Storage of up to keep_limit bytes is
// kept from one use to the next; larger storage is given up after use, so a
// single big message does not pin its memory for the life of the link.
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
