#pragma once
// What the two stand-in checking services share: the listening local socket,
// one thread per accepted connection, and the fault options
// ("--fault KIND[:ARG]@K": fire KIND after the K-th frame that follows the
// connection's opening message; K 0 fires right after the opening answer).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google { namespace protobuf { class Message; } }

class vx_tool_link_t;
class vx_tool_transcript_t;

class vx_tool_standin_t {
public:
    struct fault_t {
        std::string kind;
        std::string arg;
        unsigned after = 0;
    };

    struct options_t {
        std::string socket_path;
        std::string transcript_path;
        unsigned long transcript_limit = 0;
        std::vector<fault_t> faults;
    };

    // A stand-in's whole main: parses --help, --socket, --transcript and
    // --fault (KIND among `fault_kinds`, an alarm's ARG a kz::ErrorCode),
    // hands every other "--name value" pair to `option`, creates the
    // transcript, listens and serves. Returns the exit status.
    static int main(int argc, char** argv, const char* name, const char* usage,
                    const std::vector<std::string>& fault_kinds,
                    const std::function<bool(const std::string&, const std::string&)>& option,
                    options_t& options, std::unique_ptr<vx_tool_transcript_t>& transcript,
                    const std::function<void(int, unsigned)>& serve);

    // The transcript a connection's link records frames in: none without
    // --transcript, so that a benchmark does not pay for the text forms.
    static vx_tool_transcript_t* frame_transcript(const options_t& options, vx_tool_transcript_t* transcript)
    {
        return options.transcript_path.empty() ? nullptr : transcript;
    }

    // Reads and parses one frame; false (noted as "# EOF" or "# FAIL") when
    // the connection ends or the frame does not parse. Records the message
    // when `record` is set.
    static bool read_message(vx_tool_link_t& link, google::protobuf::Message& message,
                             vx_tool_transcript_t& transcript, bool record = true);

    // Parses "KIND[:ARG]@K"; false when the text does not have that form.
    static bool parse_fault(const std::string& text, fault_t& fault);

    // Binds and listens on `path` (an old file there is removed first), then
    // records "# LISTEN <path>" so that a test knows connects will succeed.
    // Returns the descriptor, or -1 with the reason.
    static int listen_local(const std::string& path, vx_tool_transcript_t& transcript, std::string& why);

    // Accepts forever; each connection runs `serve(fd, n)` on its own thread
    // (n counts connections from 1) after "# ACCEPT n".
    static void accept_loop(int listen_fd, vx_tool_transcript_t& transcript,
                            const std::function<void(int, unsigned)>& serve);

    // A whole non-negative decimal number.
    static bool parse_number(const std::string& text, unsigned long& value);
    static bool parse_signed(const std::string& text, long& value);
};
