/*
 * Runs a checking service's shell from command line to connection threads: main() reads the
 * options, opens the transcript, binds the socket and stays in the accept loop. The transcript
 * must exist before listening, because listening and accepting both write events to it. The
 * parsers report malformed text by returning false, which main() turns into the usage text and
 * exit status 2. Connection threads come back to read_message(), which notes an ended connection
 * and an unparsable frame as different events.
 */
#include "tools/vx_tool_standin.hpp"
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_markers.hpp"
#include "tools/vx_tool_transcript.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool vx_tool_standin_t::parse_number(const std::string& text, unsigned long& value)
{
    // The digit check refuses signs and spaces, and with ten digits at most std::stoul cannot
    // overflow where unsigned long has 64 bits.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoul(text);
    return true;
}

bool vx_tool_standin_t::parse_signed(const std::string& text, long& value)
{
    unsigned long magnitude = 0;
    bool negative = !text.empty() && text[0] == '-';
    // One sign at most is skipped: "-5" gives -5 and "+5" gives 5, while "--5" or a lone "-" fails
    // in parse_number().
    size_t skip = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (!parse_number(text.substr(skip), magnitude))
        return false;
    value = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    return true;
}

bool vx_tool_standin_t::parse_fault(const std::string& text, fault_t& fault)
{
    // Splitting at the last '@' and then at the first ':' turns "alarm:5@3" into kind "alarm", arg
    // "5", after 3; without a colon the whole head is the kind.
    size_t at = text.rfind('@');
    unsigned long after = 0;
    if (at == std::string::npos || at == 0 || !parse_number(text.substr(at + 1), after))
        return false;
    std::string head = text.substr(0, at);
    size_t colon = head.find(':');
    fault.kind = head.substr(0, colon);
    fault.arg = colon == std::string::npos ? std::string() : head.substr(colon + 1);
    fault.after = static_cast<unsigned>(after);
    return !fault.kind.empty();
}

int vx_tool_standin_t::listen_local(const std::string& path, vx_tool_transcript_t& transcript,
                                    std::string& why)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that a zero byte from the memset still ends it.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        why = "socket path empty or too long";
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    // bind() fails on a path that already exists, hence the unlink before it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        // The reason is built before close(), which may change errno.
        why = std::string("bind/listen: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    transcript.event("LISTEN", path);
    return fd;
}

void vx_tool_standin_t::accept_loop(int listen_fd, vx_tool_transcript_t& transcript,
                                    const std::function<void(int, unsigned)>& serve)
{
    unsigned count = 0;
    for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted wait or a client that gave up early does not stop the service; other
            // errors end the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            transcript.event("ACCEPT_FAILED", std::strerror(errno));
            return;
        }
        ++count;
        transcript.event("ACCEPT", std::to_string(count));
        // The thread works on its own copy of serve and takes over fd, which is not closed here.
        // Nothing joins it.
        std::thread(serve, fd, count).detach();
    }
}

bool vx_tool_standin_t::read_message(vx_tool_link_t& link, google::protobuf::Message& message,
                                     vx_tool_transcript_t& transcript, bool record)
{
    std::string payload, why;
    if (!link.read_frame(payload, &why)) {
        transcript.event("EOF", why);
        return false;
    }
    if (!vx_tool_link_t::parse(payload, message)) {
        transcript.event("FAIL", "a frame that does not parse");
        return false;
    }
    if (record)
        link.record_in(message);
    return true;
}

int vx_tool_standin_t::main(int argc, char** argv, const char* name, const char* usage,
                            const std::vector<std::string>& fault_kinds,
                            const std::function<bool(const std::string&, const std::string&)>& option,
                            options_t& options, std::unique_ptr<vx_tool_transcript_t>& transcript,
                            const std::function<void(int, unsigned)>& serve)
{
    bool ok = true;
    for (int i = 1; ok && i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--help" || key == "-h") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= argc) {
            ok = false;
            break;
        }
        std::string value = argv[++i];
        fault_t fault;
        kz::ErrorCode code;
        if (key == "--socket") {
            options.socket_path = value;
        } else if (key == "--transcript") {
            options.transcript_path = value;
        } else if (key == "--transcript-limit") {
            ok = parse_number(value, options.transcript_limit);
        } else if (key == "--fault") {
            // An alarm's code is checked here, though the parsed value is not kept, so that a bad
            // name stops the program at start instead of when the fault fires.
            ok = parse_fault(value, fault) &&
                 std::find(fault_kinds.begin(), fault_kinds.end(), fault.kind) != fault_kinds.end() &&
                 (fault.kind != "alarm" || fault.arg.empty() || vx_tool_markers_t::parse_error_code(fault.arg, code));
            options.faults.push_back(fault);
        } else {
            ok = option(key, value);
        }
    }
    if (!ok || options.socket_path.empty()) {
        std::cerr << usage;
        return 2;
    }
    // Created even without --transcript: with an empty path the object writes nothing, and users
    // need no null check.
    transcript.reset(new vx_tool_transcript_t(options.transcript_path));
    transcript->set_frame_limit(options.transcript_limit);
    std::string why;
    int fd = listen_local(options.socket_path, *transcript, why);
    if (fd < 0) {
        std::cerr << name << ": " << why << "\n";
        return 1;
    }
    accept_loop(fd, *transcript, serve);
    // Reached only when accepting failed, hence the failure status.
    return 1;
}
