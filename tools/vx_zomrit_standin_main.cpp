// vx-zomrit-standin: a stand-in for the suite's network-data checking service
// on a local socket. It grants sending credit, collects each job's bytes and
// answers SCAN_REQUEST with a kz::ScanReport read from them (see --help).
#include "tools/vx_tool_hold.hpp"
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_markers.hpp"
#include "tools/vx_tool_standin.hpp"
#include "tools/vx_tool_transcript.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>

#include "zomrit_client_ipc.pb.h"

namespace {

// Shown for --help and for a bad command line. The names and defaults in it are written by hand,
// so a change in options_t, option() or fire_faults() needs one here too.
const char* const usage_text =
    "Usage: vx-zomrit-standin --socket PATH [options]\n"
    "A stand-in network-data checking service. It expects HELLO first, grants\n"
    "credit with ADJUST_WINDOW, keeps each job's bytes and answers SCAN_REQUEST with\n"
    "a kz::ScanReport (object \"stream\") read from them, or with ALARM.\n"
    "\n"
    "Options:\n"
    "  --socket PATH        local socket to listen on (required)\n"
    "  --transcript FILE    append one line per frame: <dir> <ms> <TAG> <text>\n"
    "                       (dir '<' received, '>' sent, '#' event; \"# LISTEN\" once\n"
    "                       connects succeed; \"# FAIL\" for a protocol fault of the\n"
    "                       client, \"# VIOLATION\" when a connection sent more bytes\n"
    "                       than the credit granted so far; a DATA_CHUNK of more than\n"
    "                       256 bytes is written as \"job_id: N data_size: M\")\n"
    "  --credit N           initial credit sent after HELLO (default 65536; 0 sends none)\n"
    "  --regrant WHEN       give back what a DATA_CHUNK consumed: now (default), never,\n"
    "                       delay:MS\n"
    "  --script C1,C2,...   instead of --regrant: answer the k-th DATA_CHUNK with\n"
    "                       ADJUST_WINDOW Ck (signed); nothing once the list is used up\n"
    "  --after-hello C1,... signed changes sent one ADJUST_WINDOW each right after the\n"
    "                       initial credit\n"
    "  --keep-dir DIR       write each scanned job's bytes to DIR/job-<id>.bin\n"
    "  --keep-bytes N       keep at most the first N bytes of each job (markers are\n"
    "                       read from those; \"# JOB\" counts every byte)\n"
    "  --read-until PATH    after the initial credit read nothing until PATH exists\n"
    "                       (\"# READ resumed\"), then go on as usual\n"
    "  --hold-until PATH    send nothing after HELLO (credit, answers) until PATH\n"
    "                       exists; then what was kept goes out in order (\"# RELEASE n\")\n"
    "                       and the rest as usual\n"
    "  --verdict-at WHEN    answer a job at its SCAN_REQUEST (scan, default) or at its\n"
    "                       INIT, before any data (init; the job's later frames are\n"
    "                       dropped, and the verdict is read from no bytes)\n"
    "  --fault KIND[:ARG]@K after the K-th frame that follows HELLO (0: right after the\n"
    "                       initial credit); repeatable:\n"
    "                         alarm[:CODE]    ALARM for the job of the K-th frame\n"
    "                                         (default code EC_UNEXPECTED_ERROR)\n"
    "                         get-data        GET_DATA_RESPONSE for that job\n"
    "                         data-chunk      a DATA_CHUNK of the service for that job\n"
    "                         unknown-job     SCAN_RESPONSE for job 4000000000\n"
    "                         garbage         a frame that does not parse\n"
    "                         close           close the connection\n"
    "\n"
    "Markers in a job's bytes (each at the start of a line):\n"
    "  the standard 68-byte anti-virus test file   SE_KNOWN_VIRUS \"EICAR-Test-File\"\n"
    "  VXTEST:VIRUS <type> <name>          a detection (kz::VirusType name or number)\n"
    "  VXTEST:SCANERROR <error>            the report's error (kz::ScanError name or number)\n"
    "  VXTEST:ITEM <object> <type> <name>  a nested report with one detection\n"
    "  VXTEST:ITEMERROR <object> <error>   a nested report with an error\n"
    "  VXTEST:FAIL <code>                  answer with ALARM carrying CODE\n"
    "  VXTEST:NOREPORT                     SCAN_RESPONSE without scan_report\n"
    "  VXTEST:NOANSWER                     no answer at all\n";

// Filled while the command line is parsed, before the first connection is accepted, and only read
// afterwards; that is why the connection threads use it without a lock.
struct options_t {
    vx_tool_standin_t::options_t common;
    long credit = 65536;
    std::string regrant = "now";
    unsigned long regrant_delay_ms = 0;
    // Set by --script. From then on regrant is ignored, even after the list is used up.
    bool scripted = false;
    std::vector<long> script;
    std::vector<long> after_hello;
    std::string keep_dir;
    std::string hold_until;
    std::string read_until;
    // A flag of its own, because keep_bytes 0 is a valid request to keep nothing.
    bool keep_all = true;
    unsigned long keep_bytes = 0;
    bool verdict_at_init = false;
};

options_t options;
// Null until the shared main has parsed the options; it is set before listening, so connections
// can dereference it.
std::unique_ptr<vx_tool_transcript_t> transcript;

typedef std::chrono::steady_clock clock_type;

// One client connection, used by its own thread alone. run() reads a message, handle() updates the
// job and answers, and fire_faults() adds the faults due after that frame; false from any of them
// ends the connection.
class connection_t {
public:
    // The link gets a null transcript without --transcript and then builds no text forms, while
    // held takes a reference for its RELEASE event and so needs the real object.
    connection_t(int fd)
        : link(fd, vx_tool_standin_t::frame_transcript(options.common, transcript.get())),
          held(options.hold_until, *transcript)
    {
    }
    void run();

private:
    bool read_message(zm::ClientMessage& message);
    bool grant(long change);
    bool handle(const zm::ClientMessage& message);
    bool scan(unsigned job_id);
    bool fire_faults(unsigned count, unsigned job_id);
    bool send_due_grants();
    int poll_timeout() const;
    // Every message the stand-in sends; kept while --hold-until holds.
    bool send(const zm::ServerMessage& message);

    vx_tool_link_t link;
    // The bytes kept of each job, by id. An id is present from INIT until the answer or RESET, and
    // its presence is how handle() recognises a known job.
    std::map<unsigned, std::string> jobs;
    // Every byte of each job, kept or not.
    std::map<unsigned, unsigned long long> job_sizes;
    long long granted = 0;     // every positive change sent so far
    long long received = 0;    // every DATA_CHUNK byte received
    // The next entry of the script, counted over the whole connection and not per job.
    size_t script_at = 0;
    // Credit to give back later, with its due time. The delay is the same for every entry, so the
    // oldest is at the front and only the front needs checking.
    std::deque<std::pair<clock_type::time_point, long>> delayed;
    vx_tool_hold_t held;
};

bool connection_t::send(const zm::ServerMessage& message)
{
    return held.send(link, message);
}

bool connection_t::read_message(zm::ClientMessage& message)
{
    // Big chunks are noted by size: a transcript line per 4 KiB of escaped
    // bytes would cost more than the transfer.
    if (!vx_tool_standin_t::read_message(link, message, *transcript, false))
        return false;
    // A 4096-byte chunk of job 7 is written as "job_id: 7 data_size: 4096"; one of exactly 256
    // bytes is still recorded in full.
    if (message.tag() == zm::ClientMessage::DATA_CHUNK && message.data().size() > 256) {
        std::ostringstream text;
        text << "job_id: " << message.job_id() << " data_size: " << message.data().size();
        transcript->line('<', "DATA_CHUNK", text.str());
    } else {
        link.record_in(message);
    }
    return true;
}

bool connection_t::grant(long change)
{
    // A negative change does not lower the total: bytes sent under earlier credit may still be on
    // their way when the client learns of it. The total rises at the call, even if held only keeps
    // the message.
    if (change > 0)
        granted += change;
    zm::ServerMessage message;
    message.set_tag(zm::ServerMessage::ADJUST_WINDOW);
    message.set_window_change(static_cast<int32_t>(change));
    return send(message);
}

// Turns a job's bytes into its answer and forgets the job. False only when the send fails; a job
// that gets no answer on purpose returns true.
bool connection_t::scan(unsigned job_id)
{
    // A reference into the map, so the file and the markers must be done with before the erase
    // below.
    const std::string& bytes = jobs[job_id];
    transcript->event("JOB", std::to_string(job_id) + " bytes " + std::to_string(job_sizes[job_id]));
    if (!options.keep_dir.empty()) {
        // Named by job id alone, so a later job with the same id, on this connection or another,
        // overwrites the file.
        std::ofstream out(options.keep_dir + "/job-" + std::to_string(job_id) + ".bin", std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    vx_tool_markers_t verdict;
    std::string why;
    // When a marker does not parse, the verdict is read again from no bytes and its report gets
    // SE_ENGINE_ERROR; the reason goes to the transcript only.
    if (!verdict.read("stream", bytes, &why)) {
        transcript->event("BAD_MARKER", why);
        verdict.read("stream", std::string(), nullptr);
        verdict.report.set_error(kz::SE_ENGINE_ERROR);
    }
    // The id is free again from here: a new INIT may reuse it, and a late DATA_CHUNK counts as one
    // without INIT.
    jobs.erase(job_id);
    job_sizes.erase(job_id);
    if (verdict.answer == vx_tool_markers_t::answer_none) {
        transcript->event("NO_ANSWER", std::to_string(job_id));
        return true;
    }
    zm::ServerMessage response;
    response.set_job_id(job_id);
    if (verdict.answer == vx_tool_markers_t::answer_fail) {
        response.set_tag(zm::ServerMessage::ALARM);
        response.mutable_error()->set_code(verdict.fail_code);
    } else {
        response.set_tag(zm::ServerMessage::SCAN_RESPONSE);
        // For answer_no_report the field stays unset, and the response carries just the tag and
        // the job id.
        if (verdict.answer == vx_tool_markers_t::answer_report)
            *response.mutable_scan_report() = verdict.report;
    }
    return send(response);
}

// Protocol faults of the client are noted in the transcript and do not end the connection; false
// comes only from a failed send.
bool connection_t::handle(const zm::ClientMessage& message)
{
    unsigned id = message.job_id();
    switch (message.tag()) {
    case zm::ClientMessage::INIT:
        // INIT for an id already in use starts that job over with no bytes.
        jobs[id].clear();
        job_sizes[id] = 0;
        return options.verdict_at_init ? scan(id) : true;
    case zm::ClientMessage::DATA_CHUNK: {
        long size = static_cast<long>(message.data().size());
        received += size;
        // Both totals span all jobs, as the credit belongs to the connection. With 65536 granted
        // and nothing given back, sixteen chunks of 4096 bytes just fit and the seventeenth, at
        // 69632, is a violation. Testing before the regrant below keeps a chunk from being covered
        // by its own credit.
        if (received > granted) {
            std::ostringstream text;
            text << "job " << id << ": " << received << " bytes received, " << granted << " granted";
            transcript->event("VIOLATION", text.str());
        }
        if (options.verdict_at_init) {
            // Answered already: the bytes go nowhere, the credit comes back.
        } else {
            // The job is then created by jobs[id] below, so only the first such chunk is noted and
            // the bytes are collected as usual.
            if (!jobs.count(id))
                transcript->event("FAIL", "DATA_CHUNK for job " + std::to_string(id) + " without INIT");
            std::string& kept_bytes = jobs[id];
            const std::string& data = message.data();
            job_sizes[id] += data.size();
            // With --keep-bytes 10 and 8 bytes kept, a chunk of 5 adds its first 10 - 8 = 2. The
            // size test also keeps the unsigned subtraction from wrapping.
            if (options.keep_all)
                kept_bytes += data;
            else if (kept_bytes.size() < options.keep_bytes)
                kept_bytes.append(data, 0, options.keep_bytes - kept_bytes.size());
        }
        // One script entry answers each chunk, whatever its size; past the end the chunk gets no
        // credit.
        if (options.scripted) {
            if (script_at < options.script.size())
                return grant(options.script[script_at++]);
        } else if (options.regrant == "now") {
            return grant(size);
        } else if (options.regrant == "delay") {
            // Queued instead of slept on, so that reading goes on; run() sends the credit once it
            // is due.
            delayed.emplace_back(clock_type::now() + std::chrono::milliseconds(options.regrant_delay_ms), size);
        }
        return true;
    }
    case zm::ClientMessage::SCAN_REQUEST:
        // The answer was settled at INIT; calling scan() here would handle the job a second time,
        // as one without bytes.
        if (options.verdict_at_init)
            return true;
        // A request for an unknown id is noted, then scanned as a job of no bytes.
        if (!jobs.count(id)) {
            transcript->event("FAIL", "SCAN_REQUEST for job " + std::to_string(id) + " without INIT");
            jobs[id];
        }
        return scan(id);
    // Drops the job without an answer; an unknown id is no error. The credit totals stay as they
    // are.
    case zm::ClientMessage::RESET:
        jobs.erase(id);
        job_sizes.erase(id);
        return true;
    case zm::ClientMessage::HELLO:
        transcript->event("FAIL", "second HELLO");
        return true;
    default:
        transcript->event("FAIL", "unexpected message " + vx_tool_transcript_t::tag_of(message));
        return true;
    }
}

// Runs the faults due at this count in command-line order, so several can share one frame. Only
// "close" returns false, and faults listed after it do not fire.
bool connection_t::fire_faults(unsigned count, unsigned job_id)
{
    for (const vx_tool_standin_t::fault_t& fault : options.common.faults) {
        if (fault.after != count)
            continue;
        zm::ServerMessage message;
        message.set_job_id(job_id);
        if (fault.kind == "alarm") {
            kz::ErrorCode code = kz::EC_UNEXPECTED_ERROR;
            // The result needs no check, since the shared main refused codes that do not parse.
            if (!fault.arg.empty())
                vx_tool_markers_t::parse_error_code(fault.arg, code);
            message.set_tag(zm::ServerMessage::ALARM);
            message.mutable_error()->set_code(code);
            send(message);
        } else if (fault.kind == "get-data") {
            message.set_tag(zm::ServerMessage::GET_DATA_RESPONSE);
            send(message);
        } else if (fault.kind == "data-chunk") {
            message.set_tag(zm::ServerMessage::DATA_CHUNK);
            message.set_data("x");
            send(message);
        } else if (fault.kind == "unknown-job") {
            message.set_tag(zm::ServerMessage::SCAN_RESPONSE);
            // Replaces the id set above. The value exceeds a signed 32-bit integer, hence the
            // unsigned suffix.
            message.set_job_id(4000000000u);
            message.mutable_scan_report()->set_object("stream");
            send(message);
        } else if (fault.kind == "garbage") {
            // The byte 0x08 is a protobuf field key that announces a number, and none follows, so
            // parsing must fail. It goes to the link directly because held takes messages, not
            // bytes.
            link.send_payload(std::string("\x08", 1), "garbage");
        } else if (fault.kind == "close") {
            transcript->event("CLOSE", "after " + std::to_string(count));
            link.close();
            return false;
        }
    }
    return true;
}

bool connection_t::send_due_grants()
{
    // Sends everything already due, since several entries can fall due during one wait.
    while (!delayed.empty() && delayed.front().first <= clock_type::now()) {
        long change = delayed.front().second;
        delayed.pop_front();
        if (!grant(change))
            return false;
    }
    return true;
}

int connection_t::poll_timeout() const
{
    // What is kept goes out soon after the file appears.
    if (held.has_kept())
        return 20;
    // With nothing to send later, poll() may wait for the client without limit.
    if (delayed.empty())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(delayed.front().first - clock_type::now());
    // The cast drops fractions: with 4.7 ms left it gives 4, and the added 1 makes poll() wait 5,
    // so it does not wake too early and spin. An overdue entry gives 0 or 1.
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Greets the client with credit, then loops until a read or send fails or a fault closes the
// connection. The order is part of the protocol: HELLO, initial credit, the --after-hello changes,
// faults with K 0, then ordinary frames.
void connection_t::run()
{
    zm::ClientMessage message;
    if (!read_message(message))
        return;
    // A wrong opening is noted and tolerated, so the client still gets its credit.
    if (message.tag() != zm::ClientMessage::HELLO)
        transcript->event("FAIL", "first message is not HELLO");
    else if (!message.flow_control())
        transcript->event("FAIL", "HELLO without flow_control");
    if (options.credit != 0 && !grant(options.credit))
        return;
    for (long change : options.after_hello)
        if (!grant(change))
            return;
    // Handled only after the credit went out, so a DATA_CHUNK sent first is measured against it.
    // HELLO is left out, as handle() would note it as a second one.
    if (message.tag() != zm::ClientMessage::HELLO && !handle(message))
        return;
    if (!fire_faults(0, 0))
        return;
    if (!options.read_until.empty()) {
        // What the client sends meanwhile waits in its socket.
        struct stat st;
        // poll() without descriptors is a plain 20 ms sleep between looks at the file.
        while (::stat(options.read_until.c_str(), &st) != 0)
            ::poll(nullptr, 0, 20);
        transcript->event("READ", "resumed");
    }
    // The opening message is not counted, so K 1 is the frame after it.
    unsigned count = 0;
    for (;;) {
        pollfd p = {link.fd(), POLLIN, 0};
        int ready = ::poll(&p, 1, poll_timeout());
        // Done after every wakeup, timeouts included: with a silent client this is how kept
        // messages and delayed credit get out. Kept messages go first to preserve their order.
        if (!held.release(link) || !send_due_grants())
            return;
        // A timeout or an interrupted wait brings no frame; the next round computes a new timeout.
        if (ready <= 0)
            continue;
        // The answer to a frame comes before the faults tied to it, and the count rises only for a
        // frame that was handled.
        if (!read_message(message) || !handle(message) || !fire_faults(++count, message.job_id()))
            return;
    }
}

// The connection lives until run() returns; its link owns fd.
void serve(int fd, unsigned)
{
    connection_t(fd).run();
}

// Takes the options the shared main does not know. False, also for an unknown name, makes it print
// the usage text and exit with 2.
bool option(const std::string& name, const std::string& value)
{
    if (name == "--credit")
        return vx_tool_standin_t::parse_signed(value, options.credit);
    if (name == "--regrant") {
        // "delay:250" gives regrant "delay" and 250 ms. The length test below comes first because
        // substr(6) would throw on a bare "delay".
        options.regrant = value.substr(0, value.find(':'));
        if (options.regrant == "delay")
            return value.size() > 6 && vx_tool_standin_t::parse_number(value.substr(6), options.regrant_delay_ms);
        // Compares the whole value, so "now:5" is refused although its first part matches.
        return value == "now" || value == "never";
    }
    if (name == "--script" || name == "--after-hello") {
        // The "or" keeps the script in force when --after-hello follows --script.
        options.scripted = options.scripted || name == "--script";
        std::vector<long>& list = name == "--script" ? options.script : options.after_hello;
        std::istringstream items(value);
        std::string item;
        long change = 0;
        // "100,-50" appends 100 and -50, and repeating the option adds to the list. An empty item
        // between commas is refused, but an empty value gives no items and passes: --script ""
        // never gives credit back.
        while (std::getline(items, item, ',')) {
            if (!vx_tool_standin_t::parse_signed(item, change))
                return false;
            list.push_back(change);
        }
        return true;
    }
    if (name == "--keep-dir") {
        options.keep_dir = value;
        return true;
    }
    if (name == "--keep-bytes") {
        options.keep_all = false;
        return vx_tool_standin_t::parse_number(value, options.keep_bytes);
    }
    if (name == "--read-until") {
        options.read_until = value;
        // An empty path would mean no waiting at all in run(), so it is refused.
        return !value.empty();
    }
    if (name == "--hold-until") {
        options.hold_until = value;
        return !value.empty();
    }
    if (name == "--verdict-at") {
        options.verdict_at_init = value == "init";
        return value == "init" || value == "scan";
    }
    return false;
}

} // namespace

// The fault names must match those in fire_faults(): one missing here is refused at start, and one
// missing there does nothing. Serving ends only when accepting fails, so status 0 comes from
// --help alone.
int main(int argc, char** argv)
{
    return vx_tool_standin_t::main(argc, argv, "vx-zomrit-standin", usage_text,
                                   {"alarm", "get-data", "data-chunk", "unknown-job", "garbage", "close"}, option,
                                   options.common, transcript, serve);
}
