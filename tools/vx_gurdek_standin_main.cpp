// vx-gurdek-standin: a stand-in for the suite's file-checking service on a
// local socket. It opens proxies and answers each PROXY_SCAN_REQUEST with a
// kz::ScanReport read from the file's content (see --help).
#include "tools/vx_tool_hold.hpp"
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_markers.hpp"
#include "tools/vx_tool_standin.hpp"
#include "tools/vx_tool_transcript.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gurdek_client_ipc.pb.h"

namespace {

// Serves file checks on a local socket, with verdicts taken from marker text in the files. For one
// connection, serve() answers the opening request, then loops: a scan request joins the batch,
// faults due at that count fire, and a full batch is ordered and answered. An answer turns file
// content into a verdict, the verdict into a response, and passes it through the hold object,
// which may keep it back. The options and the transcript are shared by the whole process and must
// be set before serve() runs; count, batch and hold belong to one connection.
const char* const usage_text =
    "Usage: vx-gurdek-standin --socket PATH [options]\n"
    "A stand-in file-checking service. It answers OPEN_PROXY_REQUEST, then every\n"
    "PROXY_SCAN_REQUEST with a kz::ScanReport for the file. Only regular files are\n"
    "read (a FIFO or device is never opened: SE_FILE_NOT_REGULAR); a missing file\n"
    "gives SE_FILE_NOT_FOUND, an unreadable one SE_NO_ACCESS.\n"
    "\n"
    "Options:\n"
    "  --socket PATH        local socket to listen on (required)\n"
    "  --transcript FILE    append one line per frame: <dir> <ms> <TAG> <text>\n"
    "                       (dir '<' received, '>' sent, '#' event; \"# LISTEN\" once\n"
    "                       connects succeed, \"# FAIL\" for a protocol fault of the client)\n"
    "  --transcript-limit N a frame's text form past N bytes is cut there, ending \"...\"\n"
    "  --refuse CODE        answer OPEN_PROXY_REQUEST with error CODE (kz::ErrorCode\n"
    "                       name or number)\n"
    "  --open-delay MS      wait MS milliseconds before answering OPEN_PROXY_REQUEST\n"
    "  --batch N            collect N requests, then answer them together (default 1)\n"
    "  --order WHICH        order of the answers of a batch: arrival (default),\n"
    "                       reverse, name (sorted by path bytes)\n"
    "  --hold-until PATH    check each file when its request comes, but keep the\n"
    "                       answers until PATH exists, then send them in order\n"
    "                       (\"# RELEASE n\") and answer as usual from then on\n"
    "  --fault KIND[:ARG]@K after the K-th PROXY_SCAN_REQUEST of a connection (0: right\n"
    "                       after the proxy answer), before answering it; repeatable:\n"
    "                         alarm[:CODE]    PROXY_ALARM, without error unless CODE\n"
    "                         garbage         a frame that does not parse\n"
    "                         unknown-serial  a PROXY_SCAN_RESPONSE for serial 4000000000\n"
    "                         ignored-tag     a START_SCAN_RESPONSE\n"
    "                         open            another OPEN_PROXY_RESPONSE, without error\n"
    "                         close           close the connection\n"
    "\n"
    "Markers in a file's content (each at the start of a line):\n"
    "  the standard 68-byte anti-virus test file   SE_KNOWN_VIRUS \"EICAR-Test-File\"\n"
    "  VXTEST:VIRUS <type> <name>          a detection (kz::VirusType name or number)\n"
    "  VXTEST:SCANERROR <error>            the report's error (kz::ScanError name or number)\n"
    "  VXTEST:ITEM <object> <type> <name>  a nested report with one detection\n"
    "  VXTEST:ITEMERROR <object> <error>   a nested report with an error\n"
    "  VXTEST:FAIL <code>                  the response carries `error` CODE, no report\n"
    "  VXTEST:NOREPORT                     the response carries neither report nor error\n"
    "  VXTEST:NOANSWER                     no response at all\n";

// The defaults give plain service: open at once, answer each scan request alone, in arrival order.
// refuse_code counts only when refuse is set.
struct options_t {
    vx_tool_standin_t::options_t common;
    bool refuse = false;
    kz::ErrorCode refuse_code = kz::EC_OK;
    unsigned long open_delay_ms = 0;
    unsigned long batch = 1;
    std::string order = "arrival";
    std::string hold_until;
};

options_t options;
// Goes to vx_tool_standin_t::main() by reference and is dereferenced below without a null check,
// so it must be filled before a connection is served.
std::unique_ptr<vx_tool_transcript_t> transcript;

// Largest part of a file that is read for markers.
const size_t max_content = 1 << 20;

// Checks the path in steps (stat, type, open, read) and lets the first failure pick the ScanError.
// Failures still leave a report in the verdict, so the client gets an answer that carries the
// error.
void read_file(const std::string& path, vx_tool_markers_t& verdict)
{
    // stat() follows symbolic links: a link to a regular file is read, and a dangling one counts
    // as not found.
    struct stat st;
    kz::ScanError error = kz::SE_UNEXPECTED_ERROR;
    std::string content;
    bool ok = false;
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // either. Anything else, such as a loop of links, becomes SE_READ_ERROR.
        error = errno == ENOENT || errno == ENOTDIR ? kz::SE_FILE_NOT_FOUND
              : errno == EACCES                     ? kz::SE_NO_ACCESS
                                                    : kz::SE_READ_ERROR;
    } else if (!S_ISREG(st.st_mode)) {
        error = kz::SE_FILE_NOT_REGULAR;
    } else {
        // O_NONBLOCK keeps open() from waiting for a writer should the path become a FIFO after
        // the stat.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = errno == EACCES ? kz::SE_NO_ACCESS : kz::SE_READ_ERROR;
        } else {
            // Sized by the file, not by the limit: zeroing 1 MiB for every
            // request made the stand-in, not the daemon, the slow side.
            content.resize(std::min(max_content, static_cast<size_t>(st.st_size)));
            // One read of at most 1 MiB: of a 3 MiB file the first 1048576 bytes are searched, and
            // markers after them go unseen. For an empty file the count is 0, and the read
            // succeeds with empty content.
            ssize_t n = ::read(fd, &content[0], content.size());
            ::close(fd);
            ok = n >= 0;
            // A file that shrank since the stat gives fewer bytes than were reserved; the cut
            // keeps the zero padding away from the marker parser.
            content.resize(ok ? static_cast<size_t>(n) : 0);
            error = kz::SE_READ_ERROR;
        }
    }
    std::string why;
    if (!ok) {
        // The report is built from empty content by the same call as for a readable file, and the
        // error is put on it afterwards.
        verdict.read(path, std::string(), nullptr);
        verdict.report.set_error(error);
    } else if (!verdict.read(path, content, &why)) {
        // A malformed marker is a mistake in the test file: the reason goes to the transcript,
        // while the client sees SE_ENGINE_ERROR on a report built anew from empty content.
        transcript->event("BAD_MARKER", path + ": " + why);
        verdict.read(path, std::string(), nullptr);
        verdict.report.set_error(kz::SE_ENGINE_ERROR);
    }
}

// True means "go on", which includes a request left unanswered on purpose; false comes only from a
// failed send.
bool answer(vx_tool_link_t& link, vx_tool_hold_t& held, const gk::ClientMessage& request)
{
    vx_tool_markers_t verdict;
    read_file(request.path(), verdict);
    if (verdict.answer == vx_tool_markers_t::answer_none) {
        transcript->event("NO_ANSWER", std::to_string(request.serial()));
        return true;
    }
    gk::ServerMessage response;
    response.set_tag(gk::ServerMessage::PROXY_SCAN_RESPONSE);
    // The serial ties the answer to its request, which matters because a batch may be answered out
    // of arrival order.
    response.set_serial(request.serial());
    // With neither case true the response keeps just tag and serial, which is what VXTEST:NOREPORT
    // asks for.
    if (verdict.answer == vx_tool_markers_t::answer_fail)
        response.mutable_error()->set_code(verdict.fail_code);
    else if (verdict.answer == vx_tool_markers_t::answer_report)
        *response.mutable_scan_report() = verdict.report;
    return held.send(link, response);
}

// Waits until a frame can be read; while answers are held, looks for the
// file that releases them every 10 ms. False when the release failed.
bool wait_readable(vx_tool_link_t& link, vx_tool_hold_t& held)
{
    // A timeout (0) leads back to holding(). A nonzero result, hang-up and poll error included,
    // goes on to the read, which then meets the cause.
    while (held.holding()) {
        pollfd fd = {link.fd(), POLLIN, 0};
        if (::poll(&fd, 1, 10) != 0)
            return true;
    }
    return held.release(link);
}

bool answer_batch(vx_tool_link_t& link, vx_tool_hold_t& held, std::vector<gk::ClientMessage>& batch)
{
    // Arrival order needs no work, since serve() appends. For paths c, a, b "reverse" gives b, a,
    // c and "name" gives a, b, c; the stable sort keeps two requests for one path in arrival
    // order.
    if (options.order == "reverse")
        std::reverse(batch.begin(), batch.end());
    else if (options.order == "name")
        std::stable_sort(batch.begin(), batch.end(),
                         [](const gk::ClientMessage& a, const gk::ClientMessage& b) { return a.path() < b.path(); });
    bool ok = true;
    // After a failed send the && skips the remaining requests, so their files are not read.
    for (const gk::ClientMessage& request : batch)
        ok = ok && answer(link, held, request);
    batch.clear();
    return ok;
}

// Fires the faults due after `count` requests; false when the connection ends.
bool fire_faults(vx_tool_link_t& link, unsigned count)
{
    for (const vx_tool_standin_t::fault_t& fault : options.common.faults) {
        // Compared for equality: the count grows by one per scan request, so a fault fires once
        // per connection.
        if (fault.after != count)
            continue;
        gk::ServerMessage message;
        if (fault.kind == "alarm") {
            message.set_tag(gk::ServerMessage::PROXY_ALARM);
            kz::ErrorCode code = kz::EC_OK;
            // Without an argument, or with one that does not parse, the alarm goes out with no
            // error field.
            if (!fault.arg.empty() && vx_tool_markers_t::parse_error_code(fault.arg, code))
                message.mutable_error()->set_code(code);
            link.send(message);
        } else if (fault.kind == "garbage") {
            // 0x08 is the key of field 1 as a varint, and the value that must follow is absent, so
            // parsing fails.
            link.send_payload(std::string("\x08", 1), "garbage");
        } else if (fault.kind == "unknown-serial") {
            message.set_tag(gk::ServerMessage::PROXY_SCAN_RESPONSE);
            message.set_serial(4000000000u);
            message.mutable_scan_report()->set_object("unknown");
            link.send(message);
        } else if (fault.kind == "ignored-tag") {
            message.set_tag(gk::ServerMessage::START_SCAN_RESPONSE);
            link.send(message);
        } else if (fault.kind == "open") {
            message.set_tag(gk::ServerMessage::OPEN_PROXY_RESPONSE);
            link.send(message);
        } else if (fault.kind == "close") {
            // Recorded before the close, so the transcript shows that this side ended the
            // connection. Faults later in the list do not fire.
            transcript->event("CLOSE", "after " + std::to_string(count));
            link.close();
            return false;
        }
    }
    return true;
}

bool read_message(vx_tool_link_t& link, gk::ClientMessage& message)
{
    return vx_tool_standin_t::read_message(link, message, *transcript);
}

// Runs one connection from opening frame to end; returning is how it stops, after a failed read or
// send or a "close" fault.
void serve(int fd, unsigned)
{
    vx_tool_link_t link(fd, vx_tool_standin_t::frame_transcript(options.common, transcript.get()));
    gk::ClientMessage message;
    if (!read_message(link, message))
        return;
    // Only recorded: the opening answer goes out all the same.
    if (message.tag() != gk::ClientMessage::OPEN_PROXY_REQUEST)
        transcript->event("FAIL", "first message is not OPEN_PROXY_REQUEST");
    if (options.open_delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.open_delay_ms));
    gk::ServerMessage opened;
    opened.set_tag(gk::ServerMessage::OPEN_PROXY_RESPONSE);
    // A refusal does not end the connection. The loop below still runs, so a client that ignores
    // the error is noted in the transcript and gets its answers.
    if (options.refuse)
        opened.mutable_error()->set_code(options.refuse_code);
    if (!link.send(opened) || !fire_faults(link, 0))
        return;
    unsigned count = 0;
    std::vector<gk::ClientMessage> batch;
    // Covers scan answers only. The opening answer and the faults go straight to the link and can
    // overtake answers that are held.
    vx_tool_hold_t held(options.hold_until, *transcript);
    while (wait_readable(link, held) && read_message(link, message)) {
        // Other tags count neither towards the batch nor towards the K of --fault.
        if (message.tag() != gk::ClientMessage::PROXY_SCAN_REQUEST)
            continue;
        if (options.refuse)
            transcript->event("FAIL", "PROXY_SCAN_REQUEST on a refused proxy");
        batch.push_back(message);
        // Faults come before the answers: with close@2 and a batch of 1, request 1 is answered,
        // request 2 is queued, the connection closes and request 2 gets nothing.
        if (!fire_faults(link, ++count))
            return;
        // A batch goes out only when full: with --batch 3 and five requests, the last two wait for
        // a sixth.
        if (batch.size() >= options.batch && !answer_batch(link, held, batch))
            return;
    }
}

// False stands for an unknown name as well as for a value that is not accepted.
bool option(const std::string& name, const std::string& value)
{
    // The assignment is intended: refuse turns true only when the code was parsed.
    if (name == "--refuse")
        return options.refuse = vx_tool_markers_t::parse_error_code(value, options.refuse_code);
    if (name == "--open-delay")
        return vx_tool_standin_t::parse_number(value, options.open_delay_ms);
    if (name == "--batch")
        return vx_tool_standin_t::parse_number(value, options.batch) && options.batch > 0;
    if (name == "--hold-until") {
        options.hold_until = value;
        return !value.empty();
    }
    if (name == "--order") {
        options.order = value;
        return value == "arrival" || value == "reverse" || value == "name";
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // The kinds listed here are the ones fire_faults() has a branch for; a new kind needs both,
    // and a line in the usage text.
    return vx_tool_standin_t::main(argc, argv, "vx-gurdek-standin", usage_text,
                                   {"alarm", "garbage", "unknown-serial", "ignored-tag", "open", "close"}, option,
                                   options.common, transcript, serve);
}
