// vx-launcher: plays the configuration daemon for one kyzol-vexad process.
// It starts the daemon with the monitor socket, answers its requests from a
// configuration file and the service paths it was given, records every frame
// in a transcript, takes fault commands on a control FIFO, forwards signals,
// and exits with the daemon's status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "pelind_vexad_ipc.pb.h"
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_transcript.hpp"

namespace {

// Runs a daemon on one end of a socket pair and plays its configuration peer on the other. run()
// prepares transcript, signal pipe, control FIFO and configuration, forks the daemon, and hands
// over to a single poll loop. Signals, monitor frames and control commands all act there on the
// state in launcher_t, so no locking is needed. Configuration answers go out at once, while
// service answers pass through a queue ordered by due time. The loop ends when the daemon has been
// reaped; frames still unread are then recorded, and the daemon's status becomes the result.
const char usage_text[] =
    "Usage: vx-launcher [options] -- DAEMON [ARGUMENTS...]\n"
    "\n"
    "Starts DAEMON as the configuration daemon would: one end of a local socket\n"
    "pair at descriptor --fd (without close-on-exec) and COM_KYZOL_MONITOR naming\n"
    "it. Exits with the daemon's exit status, or 128 + the signal that killed it.\n"
    "\n"
    "Options:\n"
    "  --config FILE        kz::VexadConfig in protobuf text format, read again on\n"
    "                       every GET_CONFIG_REQUEST (missing: an empty config)\n"
    "  --revisions LIST     comma-separated revisions: the k-th request gets the\n"
    "                       k-th value, later ones the last value. Without it the\n"
    "                       revision starts at 1 and grows by one only when the\n"
    "                       file's content changed since the last answer\n"
    "  --transcript FILE    one line per frame: '<dir> <ms> <TAG> <text form>';\n"
    "                       dir '<' from the daemon, '>' to it, '#' an event:\n"
    "                       START pid N, CONTROL cmd, SIGNAL name, EOF why,\n"
    "                       CONFIG-ERROR text, UNPARSED hex, EXIT status N\n"
    "  --control FIFO       create FIFO and read commands from it, one a line\n"
    "  --fd N               the daemon's descriptor number (default 3)\n"
    "  --env TEXT           COM_KYZOL_MONITOR value (default: the --fd number)\n"
    "  --gurdek PATH        answer GET_GURDEK_REQUEST with socket_path PATH\n"
    "  --gurdek-error CODE  answer it with error { code: CODE } instead\n"
    "                       (neither given: error code 120, EC_NO_GURDEK, or\n"
    "                       123, EC_NO_ZOMRIT)\n"
    "  --gurdek-delay MS    answer each request MS milliseconds late\n"
    "  --gurdek-hold N      hold requests until N are waiting, then answer them\n"
    "                       all (in order); later requests are answered at once\n"
    "  --zomrit PATH, --zomrit-error CODE, --zomrit-delay MS, --zomrit-hold N\n"
    "                       the same for GET_ZOMRIT_REQUEST\n"
    "  --help               this text\n"
    "\n"
    "Control commands (each is noted as '# CONTROL <command>' before it acts):\n"
    "  push [REV]           unsolicited GET_CONFIG_RESPONSE from the file, with\n"
    "                       REV (default: the last revision sent + 1)\n"
    "  no-revision          GET_CONFIG_RESPONSE with config, without revision\n"
    "  no-config [REV]      GET_CONFIG_RESPONSE with revision, without config\n"
    "  token                GET_MY_TOKEN_RESPONSE\n"
    "  garbage              a frame whose payload does not parse\n"
    "  zero-frame           a frame of length 0\n"
    "  huge-frame           a frame header of length 64 MiB + 1\n"
    "  send TEXT            a kz::Pelind2VexadMessage given in text format\n"
    "  raw HEX              bytes given in hex, without framing\n"
    "  close                close the launcher's end of the monitor socket\n"
    "\n"
    "SIGTERM and SIGHUP are forwarded to the daemon; SIGINT is forwarded as\n"
    "SIGTERM (the daemon runs in its own process group, so Ctrl-C stops the\n"
    "pair in order). The daemon starts with the three blocked and its\n"
    "handlers take what is pending, so none is lost however early it comes.\n";

// Monotonic, so a change of the wall clock neither shortens nor stretches a delay.
typedef std::chrono::steady_clock clock_type;

// Global because a signal handler gets no object. on_signal() writes to [1] and the poll loop
// reads from [0]; the pipe must exist before the handlers are installed.
int signal_pipe[2] = {-1, -1};

// Does nothing but pass the signal number on as one byte; the real work happens in
// handle_signals(), outside signal context, where logging and allocation are allowed.
void on_signal(int signal)
{
    // write() may change errno, and the interrupted code may be about to read it, as loop() does
    // after poll().
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // The pipe is non-blocking, so a full one makes the write fail instead of stopping the process
    // inside its handler.
    ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// What the launcher forwards, and what the daemon handles.
sigset_t forwarded_signals()
{
    // SIGCHLD is left out: the launcher handles it itself and does not pass it on. Parent and
    // child both block this set around the fork.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&signals, s);
    return signals;
}

[[noreturn]] void fail(const std::string& text)
{
    std::fprintf(stderr, "vx-launcher: %s\n", text.c_str());
    // std::exit() does not unwind the stack, so a launcher_t living in main() is not destroyed.
    std::exit(2);
}

// Accepts a whole decimal number from 0 to 2147483647 and ends the program on anything else.
int to_int(const std::string& text, const char* what)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, since strtol() reports it as 0 with nothing left over.
    // "12x" is caught by *end and an overflow by errno.
    if (text.empty() || *end || errno || value < 0 || value > 0x7fffffff)
        fail(std::string("bad number for ") + what + ": " + text);
    return static_cast<int>(value);
}

std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index before the digit table. 0x1f gives "1f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Whitespace may stand anywhere: "08 ff" and "08ff" both give two bytes. Bytes are appended to
// out, which may already hold the pairs before a bad one when this returns false.
bool bytes_of_hex(const std::string& hex, std::string& out)
{
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        long value = std::strtol(pair.c_str(), &end, 16);
        // strtol() stops at the first character that is not a hex digit, so a pair such as "0g"
        // leaves something at end.
        if (*end)
            return false;
        out += static_cast<char>(value);
    }
    return true;
}

// How one checking service's socket requests are answered.
struct service_t {
    explicit service_t(kz::Pelind2VexadMessage::MessageTag tag) : response_tag(tag) {}

    kz::Pelind2VexadMessage::MessageTag response_tag;
    // Initialised from response_tag, so it must stay declared after it.
    kz::ErrorCode missing = response_tag == kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE
                                ? kz::EC_NO_GURDEK : kz::EC_NO_ZOMRIT;
    // Kept apart from path so that an empty path given on the command line is still sent as a
    // path.
    bool has_path = false;
    std::string path;
    // Negative means none given; otherwise it wins over a path.
    int error = -1;
    int delay_ms = 0;
    // With hold above 0, requests are counted in held until that many have come. released then
    // stays true, and later requests are no longer held.
    int hold = 0;
    int held = 0;
    bool released = false;

    kz::Pelind2VexadMessage response() const
    {
        kz::Pelind2VexadMessage message;
        message.set_tag(response_tag);
        // The order is: given error, then given path, then the missing code. With both a path and
        // error 120 the answer is error 120.
        if (error >= 0 || !has_path)
            message.mutable_error()->set_code(error >= 0 ? static_cast<kz::ErrorCode>(error) : missing);
        else
            message.set_socket_path(path);
        return message;
    }
};

// All state of one daemon run. It is meant for a single run() call: the counters, flags and queue
// are not reset.
class launcher_t {
public:
    explicit launcher_t(int argc, char** argv);
    int run();

private:
    void parse_arguments(int argc, char** argv);
    void start_daemon();
    void loop();
    void handle_signals();
    void handle_monitor();
    void handle_control();
    void run_command(const std::string& line);
    void on_request(const kz::Vexad2PelindMessage& message);
    void on_service_request(service_t& service);
    bool load_config(kz::VexadConfig& config, std::string& content);
    void send_config(bool with_revision, bool with_config, uint32_t revision);
    uint32_t next_revision(const std::string& content);
    void reap(bool block);
    int poll_timeout() const;
    void send_due();

    std::string config_path;
    std::string transcript_path;
    std::string control_path;
    std::vector<uint32_t> revisions;
    int target_fd = 3;
    // Tells --env with an empty text from no --env at all.
    bool has_env_text = false;
    std::string env_text;
    std::vector<std::string> daemon_argv;
    service_t gurdek{kz::Pelind2VexadMessage::GET_GURDEK_RESPONSE};
    service_t zomrit{kz::Pelind2VexadMessage::GET_ZOMRIT_RESPONSE};

    // Declared before link, which holds a plain pointer to it: members are destroyed in reverse
    // order, so the link goes first.
    std::unique_ptr<vx_tool_transcript_t> transcript;
    std::unique_ptr<vx_tool_link_t> link;
    // False after end of file or the "close" command. It takes the monitor out of the poll set,
    // where a hung-up socket would make poll() return at once each time.
    bool reading = true;
    int control_fd = -1;
    int control_keep_fd = -1;
    // Holds the start of a command whose newline has not arrived yet.
    std::string control_buffer;
    pid_t daemon_pid = -1;
    // Set once by reap(). It ends the loop and stops signals from being sent to a process number
    // that may be in use again.
    bool daemon_done = false;
    int daemon_status = 0;

    unsigned config_requests = 0;
    // answered, revision and last_content describe the last complete configuration sent and change
    // together in send_config().
    bool answered = false;
    uint32_t revision = 0;
    std::string last_content;

    // Responses waiting for their time, in due order.
    std::multimap<clock_type::time_point, kz::Pelind2VexadMessage> due;
};

launcher_t::launcher_t(int argc, char** argv)
{
    parse_arguments(argc, argv);
}

// Options end at "--", and what follows is the daemon's command line untouched. Errors and --help
// end the process here, so later code can rely on a non-empty daemon_argv.
void launcher_t::parse_arguments(int argc, char** argv)
{
    int i = 1;
    // Steps i onto the value, so that the loop's own ++i goes past it. A value is taken as it is,
    // even if it starts with dashes.
    auto value = [&](const std::string& option) -> std::string {
        if (i + 1 >= argc)
            fail("option " + option + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // Both services share one set of branches: "--gurdek-delay" selects gurdek with rest
        // "-delay", "--gurdek" leaves rest empty and takes the path, and "--gurdekx" matches no
        // rest and ends as unknown.
        service_t* service = arg.compare(0, 8, "--gurdek") == 0 ? &gurdek
                             : arg.compare(0, 8, "--zomrit") == 0 ? &zomrit : nullptr;
        const std::string rest = service ? arg.substr(8) : std::string();
        if (arg == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(0);
        } else if (arg == "--config") {
            config_path = value(arg);
        } else if (arg == "--transcript") {
            transcript_path = value(arg);
        } else if (arg == "--control") {
            control_path = value(arg);
        } else if (arg == "--fd") {
            target_fd = to_int(value(arg), "--fd");
        } else if (arg == "--env") {
            has_env_text = true;
            env_text = value(arg);
        } else if (arg == "--revisions") {
            std::stringstream list(value(arg));
            std::string item;
            // "5,,7" fails on its empty item, while a trailing comma as in "5,7," adds none. A
            // second --revisions appends to the first.
            while (std::getline(list, item, ','))
                revisions.push_back(static_cast<uint32_t>(to_int(item, "--revisions")));
            if (revisions.empty())
                fail("--revisions needs at least one value");
        } else if (service && rest.empty()) {
            service->has_path = true;
            service->path = value(arg);
        } else if (service && rest == "-error") {
            service->error = to_int(value(arg), arg.c_str());
            // response() casts the number to kz::ErrorCode, so only declared values may get
            // through.
            if (!kz::ErrorCode_IsValid(service->error))
                fail(arg + ": not a kz::ErrorCode value (use the control command raw)");
        } else if (service && rest == "-delay") {
            service->delay_ms = to_int(value(arg), arg.c_str());
        } else if (service && rest == "-hold") {
            service->hold = to_int(value(arg), arg.c_str());
        } else {
            fail("unknown option " + arg + " (see --help)");
        }
    }
    for (; i < argc; ++i)
        daemon_argv.push_back(argv[i]);
    if (daemon_argv.empty())
        fail("no daemon given (see --help)");
}

// Gives the parsed configuration and the raw bytes, which next_revision() compares. False means
// the reason is already in the transcript.
bool launcher_t::load_config(kz::VexadConfig& config, std::string& content)
{
    content.clear();
    // Without --config the content stays empty and parses to an empty configuration.
    if (!config_path.empty()) {
        std::ifstream in(config_path, std::ios::binary);
        if (!in) {
            transcript->event("CONFIG-ERROR", "cannot read " + config_path);
            return false;
        }
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Partial messages allowed: a test may send a config the daemon rejects.
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    if (!parser.ParseFromString(content, &config)) {
        transcript->event("CONFIG-ERROR", "cannot parse " + config_path);
        return false;
    }
    return true;
}

// Call it once per answered request, since it moves the position in the --revisions list. It only
// proposes a number; send_config() stores it.
uint32_t launcher_t::next_revision(const std::string& content)
{
    ++config_requests;
    // The counter is already raised, so it starts at 1. With the list 5,7, request 1 takes index 0
    // (5), request 2 index 1 (7), and request 3 is capped at 2 and takes 7 again.
    if (!revisions.empty())
        return revisions[std::min<size_t>(config_requests, revisions.size()) - 1];
    // From revision 0 the first answer is 1, an unchanged file keeps 1, a changed one gives 2.
    // Without the answered test an empty first configuration would equal the empty last_content
    // and go out as revision 0.
    if (!answered || content != last_content)
        return revision + 1;
    return revision;
}

// Shared by requests and control commands; the two flags allow answers with a field left out.
void launcher_t::send_config(bool with_revision, bool with_config, uint32_t new_revision)
{
    kz::VexadConfig config;
    std::string content;
    // An unreadable file means that nothing is sent. Without with_config the file is not touched,
    // so "no-config" works even when the file is broken.
    if (with_config && !load_config(config, content))
        return;
    kz::Pelind2VexadMessage message;
    message.set_tag(kz::Pelind2VexadMessage::GET_CONFIG_RESPONSE);
    if (with_revision)
        message.set_config_revision(new_revision);
    if (with_config)
        *message.mutable_config() = config;
    // Only a complete answer moves the state: after revision 4, "no-config" sends 5, yet a
    // following plain "push" sends 5 too.
    if (with_revision && with_config) {
        answered = true;
        revision = new_revision;
        last_content = content;
    }
    link->send(message);
}

void launcher_t::on_request(const kz::Vexad2PelindMessage& message)
{
    switch (message.tag()) {
    case kz::Vexad2PelindMessage::GET_CONFIG_REQUEST: {
        kz::VexadConfig config;
        std::string content;
        // The content is needed first to choose the revision. If loading fails, the daemon gets no
        // answer and the request uses up no entry of the list.
        if (!load_config(config, content))
            return;
        send_config(true, true, next_revision(content));
        return;
    }
    // Service answers are not sent here but queued, even without a delay; send_due() sends them.
    case kz::Vexad2PelindMessage::GET_GURDEK_REQUEST:
        on_service_request(gurdek);
        return;
    case kz::Vexad2PelindMessage::GET_ZOMRIT_REQUEST:
        on_service_request(zomrit);
        return;
    default:
        // MY_INFO_NOTIFICATION and MY_STAT_NOTIFICATION: the transcript
        // holds them; nothing is answered.
        return;
    }
}

void launcher_t::on_service_request(service_t& service)
{
    // The delay runs from this request. With hold 3, delay 50 and requests at 0, 10 and 20 ms, all
    // three answers are due at 70 ms, counted from the last one.
    const clock_type::time_point when =
        clock_type::now() + std::chrono::milliseconds(service.delay_ms);
    if (service.hold > 0 && !service.released) {
        // Held requests are merely counted, since the answer depends on the service's settings and
        // not on the request.
        if (++service.held < service.hold)
            return;
        service.released = true;
        // This request is in the count already. Entries with equal times keep their insertion
        // order in a multimap.
        for (int k = 0; k < service.held; ++k)
            due.emplace(when, service.response());
        return;
    }
    due.emplace(when, service.response());
}

void launcher_t::send_due()
{
    // Read once, so that a pass works against one fixed moment.
    const clock_type::time_point now = clock_type::now();
    while (!due.empty() && due.begin()->first <= now) {
        // Copied out before the erase, which destroys the queued message.
        kz::Pelind2VexadMessage message = due.begin()->second;
        due.erase(due.begin());
        // After a close, answers that fall due are dropped quietly.
        if (link->fd() >= 0)
            link->send(message);
    }
}

// Gives the wait for poll() in milliseconds; -1, no limit, when nothing is queued.
int launcher_t::poll_timeout() const
{
    if (due.empty())
        return -1;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due.begin()->first
                                                                      - clock_type::now());
    // The cast drops fractions, so 1 is added: 4.7 ms becomes 5, where 4 would wake too early and
    // then spin on 0. An overdue entry must give 0, as a negative value would make poll() wait for
    // ever.
    return static_cast<int>(std::max<long long>(0, wait.count() + 1));
}

// Runs one control line: the first word is the command, the rest its argument, inner spaces kept
// for "send" and "raw".
void launcher_t::run_command(const std::string& line)
{
    transcript->event("CONTROL", line);
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string argument;
    std::getline(in, argument);
    // For an argument of blanks only, find_first_not_of() gives npos and the erase empties it, so
    // "push" with trailing spaces acts like plain "push".
    argument.erase(0, argument.find_first_not_of(' '));
    // Used by "push" and "no-config" alone: at revision 4, "push" sends 5 and "push 9" sends 9.
    const uint32_t next = argument.empty() ? revision + 1
                                           : static_cast<uint32_t>(std::strtoul(argument.c_str(), nullptr, 10));
    if (command == "push") {
        // Does not go through next_revision(), so a push takes nothing from the --revisions list.
        send_config(true, true, next);
    } else if (command == "no-revision") {
        send_config(false, true, 0);
    } else if (command == "no-config") {
        send_config(true, false, next);
    } else if (command == "token") {
        kz::Pelind2VexadMessage message;
        message.set_tag(kz::Pelind2VexadMessage::GET_MY_TOKEN_RESPONSE);
        link->send(message);
    } else if (command == "garbage") {
        // A key followed by a varint that never ends.
        link->send_payload(std::string("\x08\xff\xff", 3), "garbage 08ffff");
    } else if (command == "zero-frame") {
        // Sent raw because the four bytes are themselves the frame header: length 0, no payload.
        link->send_raw(std::string(4, '\0'), "zero-frame 00000000");
    } else if (command == "huge-frame") {
        const uint32_t size = vx_tool_link_t::max_size + 1;
        std::string header;
        // Lowest byte first: 64 MiB + 1 is 0x04000001, so the bytes are 01 00 00 04. No payload
        // follows.
        for (int k = 0; k < 4; ++k)
            header += static_cast<char>((size >> (8 * k)) & 0xff);
        link->send_raw(header, "huge-frame " + hex_of(header));
    } else if (command == "send") {
        kz::Pelind2VexadMessage message;
        google::protobuf::TextFormat::Parser parser;
        parser.AllowPartialMessage(true);
        if (!parser.ParseFromString(argument, &message))
            transcript->event("CONTROL-ERROR", "cannot parse: " + argument);
        else
            link->send(message);
    } else if (command == "raw") {
        std::string bytes;
        if (!bytes_of_hex(argument, bytes))
            transcript->event("CONTROL-ERROR", "bad hex: " + argument);
        else
            link->send_raw(bytes, "raw " + hex_of(bytes));
    } else if (command == "close") {
        link->close();
        // Also skips the reading of leftover frames at the end of loop(), as there is no socket to
        // read from.
        reading = false;
    } else {
        transcript->event("CONTROL-ERROR", "unknown command: " + line);
    }
}

// Blocks the forwarded signals, forks, lets the child arrange its descriptors and signals before
// exec, then restores the parent's mask. The handlers must be installed before this, or an early
// SIGCHLD could be missed.
void launcher_t::start_daemon()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        fail(std::string("socketpair: ") + std::strerror(errno));
    const std::string env_value = has_env_text ? env_text : std::to_string(target_fd);

    std::vector<char*> args;
    // The pointers lead into the strings of daemon_argv, which must not change before execv(). The
    // list has to end with a null pointer.
    for (std::string& arg : daemon_argv)
        args.push_back(&arg[0]);
    args.push_back(nullptr);

    // Until the child has dropped this process's handlers, a signal sent
    // to it would run them there: they wait instead.
    const sigset_t held = forwarded_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &held, &before);
    daemon_pid = ::fork();
    if (daemon_pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    // The child leaves this branch only by execv() or _exit(). _exit() is used so that output
    // buffers and exit handlers copied from the parent do not run a second time.
    if (daemon_pid == 0) {
        ::setpgid(0, 0);
        int end = pair[1];
        // dup2() onto the same number does nothing and would leave close-on-exec set, so the flag
        // is cleared by hand. In the other case the copy comes without the flag.
        if (end == target_fd) {
            ::fcntl(end, F_SETFD, 0);
        } else if (::dup2(end, target_fd) < 0) {
            std::fprintf(stderr, "vx-launcher: dup2: %s\n", std::strerror(errno));
            ::_exit(127);
        }
        // Only the monitor descriptor and the standard three go across.
        const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        // The socket pair, signal pipe and FIFO are close-on-exec anyway; this also catches
        // descriptors inherited from the launcher's own caller. The cap of 65536 keeps the loop
        // short under a huge limit.
        for (int fd = 3; fd < limit; ++fd)
            if (fd != target_fd)
                ::close(fd);
        // The default actions come back while the forwarded signals are
        // still blocked, and they stay blocked through exec: one sent to
        // this process now waits for the daemon's handlers.
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        // SIGPIPE is listed because run() ignores it, and an ignored signal stays ignored across
        // exec.
        for (int s : {SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGPIPE})
            ::sigaction(s, &action, nullptr);
        const sigset_t held = forwarded_signals();
        ::sigprocmask(SIG_SETMASK, &held, nullptr);
        ::setenv("COM_KYZOL_MONITOR", env_value.c_str(), 1);
        ::execv(args[0], args.data());
        // Reached only when exec failed. The parent then sees an ordinary exit with status 127.
        std::fprintf(stderr, "vx-launcher: exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    // What came meanwhile is forwarded by the loop.
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(pair[1]);
    // The parent's copy of pair[1] is closed by now; left open, it would keep the link from seeing
    // end of file when the daemon goes.
    link.reset(new vx_tool_link_t(pair[0], transcript.get()));
    transcript->event("START", "pid " + std::to_string(daemon_pid));
}

void launcher_t::reap(bool block)
{
    // A reaped child cannot be waited for again, so the first result stands.
    if (daemon_done)
        return;
    int status = 0;
    pid_t pid = ::waitpid(daemon_pid, &status, block ? 0 : WNOHANG);
    // With WNOHANG, 0 means that the child is still running; nothing is changed then.
    if (pid != daemon_pid)
        return;
    daemon_done = true;
    // Exit 3 gives 3 and death by SIGKILL gives 128 + 9 = 137.
    daemon_status = WIFEXITED(status) ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
}

void launcher_t::handle_signals()
{
    unsigned char buffer[64];
    // More than 64 waiting bytes are no loss: the pipe stays readable and the next poll() returns
    // at once. A failed read gives -1, and the loop below does not run.
    ssize_t n = ::read(signal_pipe[0], buffer, sizeof buffer);
    for (ssize_t k = 0; k < n; ++k) {
        const int signal = buffer[k];
        if (signal == SIGCHLD) {
            reap(false);
            continue;
        }
        // The transcript line names both signals, so an interrupt shows up as forwarded under
        // another name.
        const int forward = signal == SIGINT ? SIGTERM : signal;
        transcript->event("SIGNAL", std::string(::strsignal(signal)) + " forwarded as "
                                        + ::strsignal(forward));
        if (!daemon_done)
            ::kill(daemon_pid, forward);
    }
}

// Takes one frame per call. A payload that does not parse is recorded as hex and skipped; only a
// failed read_frame() ends the reading.
void launcher_t::handle_monitor()
{
    std::string payload;
    std::string why;
    if (!link->read_frame(payload, &why)) {
        transcript->event("EOF", why);
        reading = false;
        return;
    }
    kz::Vexad2PelindMessage message;
    if (!vx_tool_link_t::parse(payload, message)) {
        transcript->line('<', "UNPARSED", hex_of(payload));
        return;
    }
    // Recorded before it is acted on, so the transcript shows a request ahead of its answer.
    link->record_in(message);
    on_request(message);
}

void launcher_t::handle_control()
{
    char buffer[4096];
    ssize_t n = ::read(control_fd, buffer, sizeof buffer);
    if (n <= 0)
        return;
    // A read may end inside a line or hold several: "pu" followed by "sh 5\n" runs as one "push
    // 5". Text without a newline waits for the next read.
    control_buffer.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = control_buffer.find('\n')) != std::string::npos) {
        std::string line = control_buffer.substr(0, end);
        control_buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            run_command(line);
    }
}

void launcher_t::loop()
{
    while (!daemon_done) {
        // Built anew each round, because a command or end of file can remove the monitor. The
        // signal pipe is always at index 0.
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        // Remembered for the whole round: the handlers below may change reading, while the indexes
        // must still match the list as it was built.
        const bool watch_monitor = reading && link->fd() >= 0;
        if (watch_monitor)
            fds.push_back({link->fd(), POLLIN, 0});
        if (control_fd >= 0)
            fds.push_back({control_fd, POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), poll_timeout());
        if (ready < 0 && errno != EINTR)
            fail(std::string("poll: ") + std::strerror(errno));
        // Comes before the test of ready, since a timeout is just the moment when a queued answer
        // is due.
        send_due();
        // After EINTR the revents fields are not to be used; the signal's byte is in the pipe and
        // wakes the next poll().
        if (ready <= 0)
            continue;
        if (fds[0].revents)
            handle_signals();
        size_t k = 1;
        // k moves only if the monitor is in the list, so the control entry is at 2 with it and at
        // 1 without. Any event counts here, hang-up too, so that read_frame() can report the end.
        if (watch_monitor && fds[k++].revents)
            handle_monitor();
        if (control_fd >= 0 && fds[k].revents & POLLIN)
            handle_control();
    }
    // The daemon is gone: record whatever it sent before its end closed.
    while (reading && link->fd() >= 0)
        handle_monitor();
}

int launcher_t::run()
{
    // First, because the steps below write events to it.
    transcript.reset(new vx_tool_transcript_t(transcript_path));
    // Both ends are non-blocking: the write end for the handler, the read end so that
    // handle_signals() cannot get stuck.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGCHLD})
        ::sigaction(s, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (!control_path.empty()) {
        ::unlink(control_path.c_str());
        if (::mkfifo(control_path.c_str(), 0600) != 0)
            fail("mkfifo " + control_path + ": " + std::strerror(errno));
        // The reading end must be opened first: a non-blocking open for writing fails while the
        // FIFO has no reader.
        control_fd = ::open(control_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A writer of our own keeps the FIFO from reading end of file
        // between two commands.
        control_keep_fd = ::open(control_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (control_fd < 0 || control_keep_fd < 0)
            fail("open " + control_path + ": " + std::strerror(errno));
    }
    // A trial load whose result is thrown away: a bad file ends the program before a daemon
    // exists. Requests read the file again.
    if (!config_path.empty()) {
        kz::VexadConfig config;
        std::string content;
        if (!load_config(config, content))
            fail("cannot read or parse the configuration " + config_path);
    }

    start_daemon();
    loop();
    reap(true);
    transcript->event("EXIT", "status " + std::to_string(daemon_status));
    if (!control_path.empty())
        ::unlink(control_path.c_str());
    return daemon_status;
}

} // namespace

int main(int argc, char** argv)
{
    // --help and bad arguments end the process inside the constructor, before any pipe, FIFO or
    // daemon is made.
    launcher_t launcher(argc, argv);
    return launcher.run();
}
