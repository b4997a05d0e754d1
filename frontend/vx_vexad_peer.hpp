#pragma once
// The object behind every accepted client: which commands exist, when each
// is accepted, what it answers and what it reads next. It creates its links
// to the two checking services on first use; a failure of either, the
// application's stop signal or SHUTDOWN ends it.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "frontend/vx_vexad_connection.hpp"

class vx_gurdek_connection_t;
class vx_zomrit_connection_t;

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

    // One link of each kind per peer, created on the first command that
    // needs it and kept (stopped) until the peer goes.
    void ensure_gurdek_connection();
    void ensure_zomrit_connection();

    // The data commands' state. The descriptor streams of FILDES and the
    // data port of STREAM join these fields with their commands.
    std::uint32_t instream_total;
    std::uint32_t instream_limit;
    std::uint32_t instream_remaining;
    std::uint32_t instream_window;
    boost::signals2::scoped_connection window_connection;
    boost::signals2::scoped_connection shutdown_connection;
    std::shared_ptr<vx_zomrit_connection_t> zomrit;
    std::shared_ptr<vx_gurdek_connection_t> gurdek;
    std::shared_ptr<vx_vexad_peer_t> paused_self;
    bool instream_active;
    bool instream_result_sent;
    boost::signals2::scoped_connection gurdek_error_connection;
    boost::signals2::scoped_connection zomrit_error_connection;
};
