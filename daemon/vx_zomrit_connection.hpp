#pragma once
// One client peer's link to the network-data checking service, and the
// peer's sending credit on it. Work registered before the connection exists
// is held and sent right after HELLO.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/vx_pelind_tie.hpp"
#include "daemon/vx_scan_callback.hpp"
#include "daemon/vx_service_connector.hpp"
#include "daemon/vx_services.hpp"
#include "daemon/vx_window_provider.hpp"
#include "framework/qx_basic_ipc_link.hpp"

#include "error.pb.h"
#include "zomrit_client_ipc.pb.h"

class vx_zomrit_connection_t
    : public std::enable_shared_from_this<vx_zomrit_connection_t>,
      public vx_window_provider_t,
      public qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> {
public:
    typedef qx_basic_ipc_link_t<boost::asio::local::stream_protocol::socket> link_t;

    static std::shared_ptr<vx_zomrit_connection_t> create(vx_inventory_t* owner, const std::string& tag);
    ~vx_zomrit_connection_t() override;

    // Grants nothing while the send queue holds max_stream_backlog or more,
    // whatever the credit; window_replenished fires once it drains below.
    std::size_t acquire_window(std::size_t wanted) override;
    void release_window(std::size_t n) override;
    // The credit as it stands (may be negative).
    int32_t credit() const { return window; }
    // Jobs wait for their verdicts.
    bool holds_jobs() const { return !jobs.empty(); }

    // Asks the monitor link for the service's socket path.
    void request_socket();
    void init_job(unsigned int job_id, vx_scan_callback_t callback);
    void send_data(unsigned int job_id, const boost::asio::const_buffer& bytes);
    void scan_job(unsigned int job_id);
    void reset_job(unsigned int job_id);
    void stop();

    vx_signal_t<void(const boost::system::error_code&)> error_signal;
    // A write completed, or a job ended, and congested() no longer holds.
    vx_signal_t<void()> backlog_drained;
    // The work queued towards the service is over its bound: what waits to
    // be sent, with what the held jobs cost (a service that never answers
    // leaves them all held).
    bool congested() const
    {
        return send_backlog() + jobs.size() * held_job_cost + pending_scans.size() * pending_scan_cost >
               max_send_backlog;
    }

    // What a held job costs: the map node, the callback's state and the
    // allocator's headers (the daemon grew by 112 bytes a held INSTREAM job
    // and by 114 a held FILDES job); a verdict request kept until the link
    // connects adds its set node (48 more a job).
    static const std::size_t held_job_cost = 128;
    // What one receive from the service takes at most, unless a frame is
    // longer.
    static const std::size_t read_batch_size_ = 4096;
    static const std::size_t pending_scan_cost = 48;

    // Producers read client data only while less than this waits to be
    // sent: a service that grants a large credit and then stops reading
    // would otherwise have every open stream's bytes gather here. Each
    // producer reads at most one piece past it (an INSTREAM's up to 1 MiB,
    // a descriptor stream's 4 KiB), so what a session's streams hold stays
    // far within max_send_backlog; the service's socket buffers keep it busy
    // while the queue refills.
    static constexpr std::size_t max_stream_backlog = 1024 * 1024;

    void on_message(google::protobuf::io::ZeroCopyInputStream& in) override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<link_t> shared_link() override;
    void on_send_done() override;

    // The socket-path answer of the monitor link.
    void handle_get_zomrit_socket(kz::ErrorCode code, const std::string& socket_path);

private:
    vx_zomrit_connection_t(vx_inventory_t* owner, const std::string& tag);

    bool connected() const { return socket_open(); }
    void handle_connect(const boost::system::error_code& ec, const std::string& socket_path);
    // Adds `delta` modulo 2^32 (the credit is a signed 32-bit count); emits
    // window_replenished when a rise takes it from 0 or less to 1 or more.
    void change_window(uint32_t delta, bool rise);
    void handle_adjust_window(const zm::ServerMessage& message);
    void handle_job_result(const char* what, uint32_t job_id, const kz::ScanReport& report);
    void send_job_message(zm::ClientMessage::ClientMessageTag tag, uint32_t job_id);
    // One DATA_CHUNK frame, built around the chunk's bytes.
    void send_data_chunk(uint32_t job_id, const char* data, std::size_t size);
    void resend_pending_jobs();
    void remove_job(uint32_t job_id);
    // After a job or a kept verdict request went: the link may no longer
    // be congested.
    void drained_if(bool was_congested);

    vx_inventory_t* owner;
    std::string tag;
    zm::ScanOptions scan_options;
    bool stopped = false;
    std::map<uint32_t, vx_scan_callback_t> jobs;
    std::map<uint32_t, std::vector<char>> pending_data;
    std::set<uint32_t> pending_scans;
    int32_t window = 0;
    // A producer found the send queue full; it waits on window_replenished.
    bool stream_backlog_waited = false;
    vx_service_connector_t connector;
    // The socket request waiting for its answer, taken back by stop().
    vx_pelind_tie_t::ticket_t socket_request = 0;
};
