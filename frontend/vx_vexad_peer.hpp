#pragma once
// The object behind every accepted client: which commands exist, when each
// is accepted, what it answers and what it reads next. It creates its links
// to the two checking services on first use; a failure of either, the
// application's stop signal or SHUTDOWN ends it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "frontend/vx_vexad_connection.hpp"

class vx_gurdek_connection_t;
class vx_vexad_fdstream_t;
class vx_vexad_stream_t;
class vx_zomrit_connection_t;

namespace kz { class ScanReport; }

class vx_vexad_peer_t : public std::enable_shared_from_this<vx_vexad_peer_t>, public vx_vexad_connection_t {
public:
    static std::shared_ptr<vx_vexad_peer_t> create(vx_inventory_t* owner, const std::string& tag);
    ~vx_vexad_peer_t() override;

    void start(const std::shared_ptr<vx_vexad_socket_t>& socket);
    // Ends everything the peer runs; may be called more than once.
    void stop();

    vx_vexad_state_t on_command() override;
    void on_error(const boost::system::error_code& ec) override;
    std::shared_ptr<vx_vexad_connection_t> shared_connection() override;

    void on_shutdown();
    void on_backlog_drained();
    void gurdek_io_error_occurred(const boost::system::error_code& ec);
    void zomrit_io_error_occurred(const boost::system::error_code& ec);

private:
    typedef vx_vexad_state_t (vx_vexad_peer_t::*command_handler_t)();

    // When a command is accepted; a broken rule is answered by
    // reject_command() before its handler runs.
    enum rule_t {
        RULE_NO_ARGUMENTS = 1 << 0,
        RULE_ARGUMENTS = 1 << 1,
        RULE_NOT_PLAIN = 1 << 2,
        RULE_IN_SESSION = 1 << 3,
        RULE_NOT_IN_SESSION = 1 << 4,
    };

    struct command_rule_t {
        const char* word;
        command_handler_t handler;
        unsigned int rules;
    };

    // The commands in the order they are compared.
    static const command_rule_t commands_[];

    vx_vexad_peer_t(vx_inventory_t* owner, const std::string& tag);

    bool rules_hold(unsigned int rules) const;
    std::string version_text() const;

    vx_vexad_state_t handle_end();
    vx_vexad_state_t handle_fildes();
    vx_vexad_state_t handle_idsession();
    vx_vexad_state_t handle_instream();
    vx_vexad_state_t handle_ping();
    vx_vexad_state_t handle_reload();
    vx_vexad_state_t handle_scan();
    vx_vexad_state_t handle_shutdown();
    vx_vexad_state_t handle_stats();
    vx_vexad_state_t handle_stream();
    vx_vexad_state_t handle_version();
    vx_vexad_state_t handle_versioncommands();
    vx_vexad_state_t reject_command();
    vx_vexad_state_t reject_plain_in_session();

    // Path commands and the verdict lines of every scanning command. Each
    // reply callback carries the style of the command that started its job.
    vx_vexad_state_t handle_scan_arguments(const boost::asio::const_buffer& path);
    void handle_gurdek_scan(unsigned int job, terminator_t style, const kz::ScanReport& report);
    void handle_zomrit_scan(unsigned int job, terminator_t style, const kz::ScanReport& report);
    void handle_fdstream_zomrit_scan(unsigned int job, int fd, terminator_t style, const kz::ScanReport& report);
    bool append_verdict(std::string& reply, const kz::ScanReport& report);
    void format_verdict(std::string& reply, const kz::ScanReport& report);
    void open_zomrit_job(unsigned int job);

    // INSTREAM: chunk lengths and chunk bytes, read only against credit.
    vx_vexad_state_t handle_instream_data_size(const boost::asio::const_buffer& length);
    vx_vexad_state_t handle_instream_data(const boost::asio::const_buffer& data);
    vx_vexad_state_t next_instream_read();
    // What the next credit request asks for: the rest of the chunk, in
    // pieces of at most max_forwarded_piece.
    std::uint32_t next_instream_piece() const;
    void on_window_replenished();
    vx_vexad_state_t read_instream_size();
    vx_vexad_state_t read_instream_piece(std::uint32_t size);
    void resume_instream(const vx_vexad_state_t& state);
    void instream_answered();

    // FILDES and STREAM.
    vx_vexad_state_t handle_fildes_ancillary_data(const boost::asio::const_buffer& byte);
    void handle_fdstream_data(unsigned int job, int fd, terminator_t style, const boost::system::error_code& ec,
                              const boost::asio::const_buffer& data);
    void handle_stream_data(const boost::system::error_code& ec, const boost::asio::const_buffer& data);
    // A descriptor stream has ended: its entry goes at once.
    void forget_fdstream(unsigned int job);

    // Passed descriptors one session may hold at once, in live FILDES
    // streams and the one that comes with the next command: each is one of
    // the daemon's own descriptors, whose limit every client shares. A
    // client needs a few at a time to keep the service busy.
    static constexpr std::size_t max_passed_descriptors = 64;

    // Data after an early verdict is read and dropped in pieces of this size.
    static constexpr std::uint32_t max_dropped_piece = 32768;
    // A chunk is forwarded in pieces no larger than this, whatever its
    // length and the credit: each piece is one DATA_CHUNK, which must stay
    // well below the link's frame limit.
    static constexpr std::uint32_t max_forwarded_piece = 1024 * 1024;

    // While work waits (for a service's answer, or for credit that may
    // never come) and the connection reads nothing, a client that goes
    // would be noticed only when the work ends: the socket is looked at now
    // and then. Its end of file alone is no hang-up: it may still listen.
    void watch_hangup();
    void handle_hangup_timer(const boost::system::error_code& ec);
    bool client_hung_up() const;
    void on_reading_finished() override;
    // A client that does not read its replies holds its walks: what it can
    // make the daemon hold stays bounded, whatever the trees.
    void on_output_congested() override;
    void on_output_drained() override;

    // No further command is taken while either link holds too much work,
    // the session holds max_passed_descriptors, or it streams while the
    // daemon's descriptor budget is spent; the links' backlog_drained, a
    // stream's end and the budget's freed resume the reading.
    bool commands_held() override;
    bool work_held() const;
    bool links_congested() const;

    // One link of each kind per peer, created on the first command that
    // needs it and kept (stopped) until the peer goes.
    void ensure_gurdek_connection();
    void ensure_zomrit_connection();

    // The data commands' state.
    std::uint32_t instream_total;
    std::uint32_t instream_limit;
    std::uint32_t instream_remaining;
    std::uint32_t instream_window;
    boost::signals2::scoped_connection window_connection;
    boost::signals2::scoped_connection shutdown_connection;
    std::weak_ptr<vx_vexad_stream_t> stream;
    std::map<unsigned int, std::weak_ptr<vx_vexad_fdstream_t>> fdstreams;
    std::shared_ptr<vx_zomrit_connection_t> zomrit;
    std::shared_ptr<vx_gurdek_connection_t> gurdek;
    std::shared_ptr<vx_vexad_peer_t> paused_self;
    bool instream_active;
    bool instream_result_sent;
    boost::signals2::scoped_connection gurdek_error_connection;
    boost::signals2::scoped_connection zomrit_error_connection;
    boost::asio::steady_timer hangup_timer;
    bool hangup_watched;
    // Held while commands wait for the links to drain.
    std::shared_ptr<vx_vexad_peer_t> held_self;
    boost::signals2::scoped_connection gurdek_drained_connection;
    boost::signals2::scoped_connection zomrit_drained_connection;
    boost::signals2::scoped_connection descriptors_freed_connection;
};
