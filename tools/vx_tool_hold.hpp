#pragma once
// What a stand-in sends on one connection while --hold-until holds: kept, in
// order, until the file appears, then sent ("# RELEASE n") before anything
// else.
#include <deque>
#include <memory>
#include <string>

namespace google { namespace protobuf { class Message; } }

class vx_tool_link_t;
class vx_tool_transcript_t;

class vx_tool_hold_t {
public:
    // An empty path never holds.
    vx_tool_hold_t(const std::string& path, vx_tool_transcript_t& transcript) : path(path), transcript(transcript) {}

    // Whether the file is still missing; once it is there, never again.
    bool holding();
    bool has_kept() const { return !kept.empty(); }
    // Sends the message, or keeps it while holding; false when a send failed.
    bool send(vx_tool_link_t& link, const google::protobuf::Message& message);
    // Sends what was kept once the file is there; false when a send failed.
    bool release(vx_tool_link_t& link);

private:
    std::string path;
    vx_tool_transcript_t& transcript;
    bool released = false;
    std::deque<std::unique_ptr<google::protobuf::Message>> kept;
};
