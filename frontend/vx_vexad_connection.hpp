#pragma once
// The protocol-independent base of every client connection: it receives the
// client's bytes, splits off one command word at a time in the style its
// first byte selects, reads arguments or exact byte counts when the derived
// class asks, writes replies in order with one write in flight, holds a
// descriptor passed with the data, and bounds the wait for the first bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "frontend/vx_vexad_state.hpp"

class vx_inventory_t;
class vx_vexad_socket_t;

class vx_vexad_connection_t {
public:
    // Command styles; each also fixes the last byte of its replies.
    enum terminator_t { TERMINATOR_NEWLINE = 0, TERMINATOR_NULL = 1, TERMINATOR_PLAIN = 2 };

    static char terminator_char(terminator_t terminator) { return terminator == TERMINATOR_NULL ? '\0' : '\n'; }

    // The longest command word with its style prefix ("nVERSIONCOMMANDS")
    // that may wait for its separator.
    static const std::size_t max_command_size_ = 16;
    // What may be buffered while an argument terminator is awaited.
    static const std::size_t max_argument_size_ = 64 * 1024;
    // While more reply bytes than this wait to be written, no further
    // command is read (a client that sends without reading).
    static const std::size_t max_output_backlog_ = 1024 * 1024;
    // Buffers keep at most this much storage between uses (between
    // commands for the input).
    static const std::size_t kept_buffer_capacity_ = 1024;
    // One receive takes at most this much unless an exact byte count needs
    // more; an exact count takes no more than it needs.
    static const std::size_t max_receive_size_ = 256 * 1024;
    // Replies produced while buffered commands are served wait for the
    // connection to go back to waiting, unless this much has gathered.
    static const std::size_t reply_batch_size_ = 64 * 1024;
    // Steps of the reading run in one turn of the event loop before the
    // next one is posted.
    static const std::size_t max_steps_per_turn_ = 64;
    // A connection that ends while the client may still be sending drains
    // what it sends (see vx_vexad_drain_t): at most this long without data,
    // and this long in all.
    static constexpr std::chrono::milliseconds drain_idle_limit_{5000};
    static constexpr std::chrono::milliseconds drain_total_limit_{30000};

    vx_vexad_connection_t(vx_inventory_t* owner, const std::string& tag);
    virtual ~vx_vexad_connection_t();

    // The descriptors that one receive's control data carries; the caller
    // owns them.
    static std::vector<int> received_descriptors(const void* control, std::size_t control_size);
    // Closes a descriptor that a client passed. A socket's lingering is
    // switched off first: the client's choice must not make the close wait.
    static void close_passed_descriptor(int fd);

    vx_vexad_connection_t(const vx_vexad_connection_t&) = delete;
    vx_vexad_connection_t& operator=(const vx_vexad_connection_t&) = delete;

    // Called once per command word; returns what to read next.
    virtual vx_vexad_state_t on_command() = 0;
    // End of stream, I/O failures, protocol violations and the read timeout.
    virtual void on_error(const boost::system::error_code& ec) = 0;
    virtual std::shared_ptr<vx_vexad_connection_t> shared_connection() = 0;

protected:
    // Whether work the derived class has started is too much to take the
    // next command now; it calls resume_commands() once that changes.
    virtual bool commands_held() { return false; }
    // Goes on reading commands held at a command boundary, unless they
    // still must wait.
    void resume_commands();

    void start(const std::shared_ptr<vx_vexad_socket_t>& socket);
    // The reading has ended (FINISH, END, or the client's end of file in a
    // session); what runs still answers.
    virtual void on_reading_finished() {}
    // The replies waiting to be written went over max_output_backlog_, and
    // later back within it: work that produces replies waits meanwhile.
    virtual void on_output_congested() {}
    virtual void on_output_drained() {}
    bool output_congested() const;
    // A wait for the client's input is in progress: a client that goes is
    // seen there.
    bool reading_input() const { return waiting_input; }

    // The held descriptor goes to a new owner, which counts it in the
    // daemon's budget from now on; returns it.
    int release_descriptor();

    // Resumes a connection that returned PAUSE.
    void set_state(const vx_vexad_state_t& state);
    void send_reply(unsigned int id, const std::string& text, terminator_t terminator);
    void send_reply(const std::string& text);
    // Closes the socket (system_error "close" on failure) and cancels the
    // read timer.
    void close();

    vx_inventory_t* owner;
    std::string tag;
    bool in_session;
    unsigned int command_id;
    std::string command;
    bool has_arguments;
    bool terminator_known;
    terminator_t terminator;
    bool descriptor_held;
    int descriptor;
    // A descriptor was passed that the system could not give the daemon
    // (no descriptor free, its limit's or the system's): the control data
    // came truncated and empty. The command it came with answers for it.
    bool descriptor_lost;
    std::uint32_t read_timeout;
    vx_vexad_state_t state;
    std::shared_ptr<vx_vexad_socket_t> socket;

private:
    typedef void (vx_vexad_connection_t::*wait_handler_t)(const boost::system::error_code&);
    // What a receive step found: bytes (or a descriptor), nothing yet, or
    // an end that has been handled (end of input, an error).
    enum receive_t { RECEIVE_DATA, RECEIVE_NOTHING, RECEIVE_STOPPED };
    typedef void (vx_vexad_connection_t::*step_t)();

    void post(step_t step);
    // Runs one step of the reading. Replies that steps produce leave
    // together once the reading rests: it waits for input, pauses,
    // finishes or stops.
    template <typename Step>
    void run_step(Step step);
    // The reading goes on with `step`: in this turn when a step is running
    // (within the bound), else posted.
    void continue_reading(step_t step);
    void apply_state(const vx_vexad_state_t& st);

    void read_command();
    void handle_read_command(const boost::system::error_code& ec);
    void wait_command();
    void wait_bounded(std::size_t limit, const char* what, wait_handler_t handler);
    // After a wait, or in place of one. One step takes at most `limit`
    // bytes; an `exact` read will need that many.
    receive_t receive_more(const boost::system::error_code& ec, std::size_t limit, bool exact = false);
    receive_t read_available(std::size_t limit, bool exact = false);
    // The client's end of file: the end of a session's reading, else
    // on_error with end of file.
    void end_of_input();
    // Room for `wanted` bytes behind the unconsumed input, and for
    // `expected` if the read in progress will need that many in all.
    void reserve_input(std::size_t wanted, std::size_t expected);
    bool take_descriptors(const void* control, std::size_t control_size, bool truncated);
    bool parse_command();
    static terminator_t detect_terminator(char first);

    void read_arguments();
    bool parse_arguments();
    void handle_read_arguments(const boost::system::error_code& ec);
    void wait_arguments();

    void read_arguments_exact();
    void handle_read_arguments_exact(const boost::system::error_code& ec);
    void wait_arguments_exact();

    void wait_input(wait_handler_t handler);
    void finish_reading();
    // At the end: whether the client may still be sending, so that closing
    // now would answer its bytes with a reset.
    bool client_may_send() const;
    // At a command boundary: true when the next command waits (marked
    // deferred) for the replies or for commands_held().
    bool defer_command();

    void start_write();
    void handle_write(const boost::system::error_code& ec, std::size_t n);

    static void reset_buffer(std::vector<char>& v);
    void reset_input();
    // Drops consumed bytes of an input with nothing left, and its storage
    // where the state needs none.
    void trim_input();
    // The unconsumed bytes of input: [input_begin, input_end).
    const char* input_data() const { return input.get() + input_begin; }
    std::size_t input_size() const { return input_end - input_begin; }
    void consume(std::size_t n);

    // Arms the timer for the deadline fixed at start().
    void start_read_timer();
    void handle_read_timer(const boost::system::error_code& ec);
    void post_error(const boost::system::error_code& ec);

    boost::asio::steady_timer read_timer;
    // The first bytes are due by this, counted from start().
    std::chrono::steady_clock::time_point read_deadline;
    bool read_timer_pending;
    // Armed at the first wait for readiness, if the first bytes had not
    // come by then; never again.
    bool read_timer_started;
    // Set by the first receive that finds bytes, the end or an error: from
    // then on the timer has no say.
    bool first_bytes_seen;
    bool read_timed_out;
    // The client's end of file was read.
    bool input_ended;
    // The reading stopped in the middle of the client's data.
    bool stopped_mid_data;
    bool waiting_input;
    // The last receive emptied the socket: the next waits for readiness.
    bool input_exhausted;
    // The receive about to run was not preceded by a readiness event.
    bool receive_speculative;
    // A command boundary was reached while output_congested() or
    // commands_held(); resume_commands() goes on once neither holds.
    bool command_deferred;
    // on_output_congested() was the last of the two hooks called.
    bool output_held;
    // A step of the reading is running, whether it posted the next one, and
    // the one it goes on with in this turn.
    bool in_step;
    bool step_posted;
    step_t next_step;

    // Received bytes are written behind input_end without being cleared
    // first. Consumed bytes at the front are dropped only when a receive
    // needs the room, so that taking many small pieces costs no copying.
    std::unique_ptr<char[]> input;
    std::size_t input_capacity;
    std::size_t input_begin;
    std::size_t input_end;
    std::vector<char> pending_output;
    std::vector<char> flight_output;
};
