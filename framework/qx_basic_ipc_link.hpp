#pragma once
// A link that carries protobuf messages both ways over one connected stream
// socket. Each frame is a 4-byte little-endian payload length followed by one
// serialized message. The derived class supplies the socket, handles every
// received payload and every error, and hands out a shared pointer to itself
// that each pending operation holds.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "framework/qx_ipc_buffer.hpp"
#include "framework/qx_proto_error.hpp"

// What the link needs of its socket type: whether it is open, reads and
// writes that complete only when the whole byte count has been moved, a read
// of whatever has arrived, and a send of what the socket takes at once.
template <typename Socket>
struct basic_socket_traits {
    static bool is_open(const Socket& socket) { return socket.is_open(); }

    template <typename Handler>
    static void async_read(Socket& socket, void* data, std::size_t size, Handler&& handler)
    {
        boost::asio::async_read(socket, boost::asio::buffer(data, size),
                                std::forward<Handler>(handler));
    }

    template <typename Handler>
    static void async_read_some(Socket& socket, void* data, std::size_t size, Handler&& handler)
    {
        socket.async_read_some(boost::asio::buffer(data, size), std::forward<Handler>(handler));
    }

    template <typename Handler>
    static void async_write(Socket& socket, const void* data, std::size_t size, Handler&& handler)
    {
        // Each send offers everything left: the library's own conditions
        // offer at most 64 KiB a send, which splits a frame of a 64 KiB
        // chunk in two sends a loop turn apart.
        boost::asio::async_write(
            socket, boost::asio::buffer(data, size),
            [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
                return ec ? 0 : std::numeric_limits<std::size_t>::max();
            },
            std::forward<Handler>(handler));
    }

    // One gather send without waiting: the bytes sent, or -1 with errno set
    // (EAGAIN when the socket takes nothing now).
    static ssize_t try_send(Socket& socket, const iovec* pieces, std::size_t count)
    {
        msghdr message = msghdr();
        message.msg_iov = const_cast<iovec*>(pieces);
        message.msg_iovlen = count;
        ssize_t sent;
        do
            sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }
};

template <typename Socket, typename Traits = basic_socket_traits<Socket>>
class qx_basic_ipc_link_t : private boost::noncopyable {
public:
    typedef Socket socket_t;
    typedef Traits traits_t;

    virtual ~qx_basic_ipc_link_t() {}

    // Begins the read loop; called once the socket is connected.
    void start_read()
    {
        if (!socket_open())
            return;
        if (read_batch_size != 0) {
            start_read_batch();
            return;
        }
        if (read_buffer.capacity < 4 || read_buffer.capacity > qx_ipc_buffer_t::keep_limit)
            read_buffer.release();
        read_buffer.resize(4);
        std::shared_ptr<qx_basic_ipc_link_t> self = shared_link();
        Traits::async_read(*socket, read_buffer.data.get(), 4,
                           [self](const boost::system::error_code& ec, std::size_t n) {
                               self->handle_read_len(ec, static_cast<unsigned>(n));
                           });
    }

    // Queues one message; everything queued while a write is in flight
    // leaves together in the next write. An oversized message throws and
    // leaves the queue as it was.
    template <typename Message>
    void async_send_message(const Message& message)
    {
        message.SerializeWithCachedSizesToArray(queue_frame(message.ByteSizeLong()));
        start_write();
    }

    // While more than this waits to be sent, owners queue no further work:
    // a side that stops reading must not grow the queue without bound.
    static constexpr std::size_t max_send_backlog = 16 * 1024 * 1024;

    // Bytes queued or in the write in flight: what the other side has not
    // taken yet.
    std::size_t send_backlog() const { return std::size_t(queue_buffer.size) + flight_buffer.size; }
    bool send_congested() const { return send_backlog() > max_send_backlog; }

    void handle_read_len(const boost::system::error_code& ec, unsigned /*n*/)
    {
        if (!completed(ec))
            return;
        const unsigned char* p = read_buffer.data.get();
        const uint32_t size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                              | uint32_t(p[3]) << 24;
        if (size == 0 || size > max_message_size) {
            report_error(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE));
            return;
        }
        read_buffer.resize(size);
        std::shared_ptr<qx_basic_ipc_link_t> self = shared_link();
        Traits::async_read(*socket, read_buffer.data.get(), size,
                           [self](const boost::system::error_code& ec, std::size_t n) {
                               self->handle_read_message(ec, static_cast<unsigned>(n));
                           });
    }

    void handle_read_message(const boost::system::error_code& ec, unsigned /*n*/)
    {
        if (!completed(ec))
            return;
        {
            // The payload is parsed in place, as one block.
            google::protobuf::io::ArrayInputStream in(read_buffer.data.get(),
                                                      static_cast<int>(read_buffer.size));
            on_message(in);
        }
        read_buffer.done();
        // on_message may have closed the socket.
        if (socket_open())
            start_read();
    }

    // Batched reading: every receive takes what has arrived, up to the
    // batch size or the rest of a longer frame, and every whole frame in it
    // is handed on; a partial frame waits at the front for its rest.
    void handle_read_batch(const boost::system::error_code& ec, std::size_t n)
    {
        if (!completed(ec))
            return;
        read_buffer.size += static_cast<uint32_t>(n);
        const unsigned char* const data = read_buffer.data.get();
        std::size_t begin = 0;
        while (read_buffer.size - begin >= 4) {
            const unsigned char* p = data + begin;
            const uint32_t size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                  | uint32_t(p[3]) << 24;
            if (size == 0 || size > max_message_size) {
                report_error(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE));
                return;
            }
            if (read_buffer.size - begin - 4 < size)
                break;
            {
                google::protobuf::io::ArrayInputStream in(p + 4, static_cast<int>(size));
                on_message(in);
            }
            begin += 4 + std::size_t(size);
            // on_message may have closed the socket.
            if (!socket_open())
                return;
        }
        const uint32_t rest = read_buffer.size - static_cast<uint32_t>(begin);
        if (rest != 0 && begin != 0)
            std::memmove(read_buffer.data.get(), data + begin, rest);
        read_buffer.size = rest;
        start_read_batch();
    }

    void handle_write(const boost::system::error_code& ec, unsigned /*n*/)
    {
        // On a closed socket or after an error the flight buffer stays
        // full, so nothing more is written on this link.
        if (!completed(ec))
            return;
        flight_buffer.done();
        on_send_done();
        start_write();
    }

protected:
    // One received payload.
    virtual void on_message(google::protobuf::io::ZeroCopyInputStream& in) = 0;
    // A failed read or write, end of data or a bad frame length.
    virtual void on_error(const boost::system::error_code& ec) = 0;
    // The derived object's own shared pointer.
    virtual std::shared_ptr<qx_basic_ipc_link_t> shared_link() = 0;
    virtual void on_send_begin() {}
    virtual void on_send_done() {}
    virtual void on_send_idle() {}

    // Appends a frame for `size` payload bytes to the queue and returns where
    // the payload goes; the caller writes it there, then calls start_write().
    // An oversized payload throws and leaves the queue as it was.
    unsigned char* queue_frame(std::size_t size)
    {
        check_payload_size(size);
        unsigned char* frame = queue_bytes(4 + size);
        put_length(frame, static_cast<uint32_t>(size));
        return frame + 4;
    }

    // Sends one frame whose payload is `head` then `body`. With nothing
    // queued or in flight it goes to the socket at once in one gather send,
    // so that the body is copied only where part of it stays unsent; the
    // rest is queued. A failing send is left to the queued write, which
    // reports it. An oversized payload throws and nothing is sent.
    void send_frame(const unsigned char* head, std::size_t head_size, const void* body, std::size_t body_size)
    {
        const std::size_t size = head_size + body_size;
        check_payload_size(size);
        unsigned char prefix[4];
        put_length(prefix, static_cast<uint32_t>(size));
        iovec pieces[3] = {{prefix, 4}, {const_cast<unsigned char*>(head), head_size},
                           {const_cast<void*>(body), body_size}};
        std::size_t sent = 0;
        if (flight_buffer.empty() && queue_buffer.empty() && socket_open()) {
            const ssize_t n = Traits::try_send(*socket, pieces, 3);
            if (n > 0)
                sent = static_cast<std::size_t>(n);
            if (sent == 4 + size)
                return;
        }
        unsigned char* out = queue_bytes(4 + size - sent);
        for (const iovec& piece : pieces) {
            const std::size_t skip = std::min(sent, piece.iov_len);
            sent -= skip;
            std::memcpy(out, static_cast<const unsigned char*>(piece.iov_base) + skip, piece.iov_len - skip);
            out += piece.iov_len - skip;
        }
        start_write();
    }

    // Frames at most this long are read in batches of this size; 0 reads
    // each frame's length, then its payload.
    std::size_t read_batch_size = 0;

    void start_write()
    {
        if (!flight_buffer.empty())
            return;
        if (queue_buffer.empty()) {
            on_send_idle();
            return;
        }
        // Without a socket the frames wait in the queue for the next send.
        if (!socket_open())
            return;
        queue_buffer.swap(flight_buffer);
        queue_buffer.size = 0;
        on_send_begin();
        std::shared_ptr<qx_basic_ipc_link_t> self = shared_link();
        Traits::async_write(*socket, flight_buffer.data.get(), flight_buffer.size,
                            [self](const boost::system::error_code& ec, std::size_t n) {
                                self->handle_write(ec, static_cast<unsigned>(n));
                            });
    }

    void report_error(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted)
            return;
        on_error(ec);
    }

    // Whether a completion goes on: not after the socket was closed (the
    // owner has stopped the link), nor after a failure, which is reported.
    bool completed(const boost::system::error_code& ec)
    {
        if (!socket_open())
            return false;
        if (ec) {
            report_error(ec);
            return false;
        }
        return true;
    }

    bool socket_open() const { return socket && Traits::is_open(*socket); }

    void check_payload_size(std::size_t size) const
    {
        if (size > max_message_size)
            throw boost::system::system_error(kz::make_error_code(kz::EC_BAD_MESSAGE_SIZE),
                                              "async_send_message");
    }

    // Room for `n` more bytes at the end of the queue.
    unsigned char* queue_bytes(std::size_t n)
    {
        const uint64_t old_size = queue_buffer.size;
        const uint64_t needed = old_size + n;
        // A peer that never reads must not wrap the 32-bit queue size.
        if (needed > UINT32_MAX)
            throw boost::system::system_error(boost::asio::error::no_buffer_space,
                                              "async_send_message");
        queue_buffer.grow(static_cast<uint32_t>(needed));
        return queue_buffer.data.get() + old_size;
    }

    void start_read_batch()
    {
        // Room for a batch, or for the rest of a frame that is longer.
        std::size_t wanted = read_batch_size;
        if (read_buffer.size >= 4) {
            const unsigned char* p = read_buffer.data.get();
            const uint32_t size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                  | uint32_t(p[3]) << 24;
            wanted = std::max<std::size_t>(wanted, 4 + std::size_t(size));
        }
        if (read_buffer.size == 0 && read_buffer.capacity > std::max<std::size_t>(wanted, qx_ipc_buffer_t::keep_limit))
            read_buffer.release();
        if (read_buffer.capacity < wanted) {
            const uint32_t kept = read_buffer.size;
            read_buffer.resize(static_cast<uint32_t>(wanted), kept);
            read_buffer.size = kept;
        }
        std::shared_ptr<qx_basic_ipc_link_t> self = shared_link();
        Traits::async_read_some(*socket, read_buffer.data.get() + read_buffer.size,
                                read_buffer.capacity - read_buffer.size,
                                [self](const boost::system::error_code& ec, std::size_t n) {
                                    self->handle_read_batch(ec, n);
                                });
    }

    static void put_length(unsigned char* p, uint32_t size)
    {
        p[0] = static_cast<unsigned char>(size);
        p[1] = static_cast<unsigned char>(size >> 8);
        p[2] = static_cast<unsigned char>(size >> 16);
        p[3] = static_cast<unsigned char>(size >> 24);
    }

    // The largest payload accepted or sent; derived classes set it.
    uint32_t max_message_size = 0x4000000;
    std::shared_ptr<socket_t> socket;
    qx_ipc_buffer_t read_buffer;    // the 4 length bytes, then one payload; in batches, what arrived
    qx_ipc_buffer_t queue_buffer;   // frames waiting to be sent
    qx_ipc_buffer_t flight_buffer;  // the bytes of the one write in progress
};
