#pragma once
// A stand-in's transcript: one line per frame or event, flushed at once so
// that tests can wait for a line. Format:
//   <dir> <milliseconds since start> <TAG> <short text form>
// where dir is "<" for a frame received from the daemon, ">" for one sent to
// it, and "#" for an event of the stand-in itself.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace google { namespace protobuf { class Message; } }

class vx_tool_transcript_t {
public:
    explicit vx_tool_transcript_t(const std::string& path);
    ~vx_tool_transcript_t();
    vx_tool_transcript_t(const vx_tool_transcript_t&) = delete;
    vx_tool_transcript_t& operator=(const vx_tool_transcript_t&) = delete;

    void message(char dir, const google::protobuf::Message& message);
    void line(char dir, const std::string& tag, const std::string& text);
    void event(const std::string& tag, const std::string& text) { line('#', tag, text); }
    // A frame's text form past `limit` bytes is cut there and ends with
    // "...": long paths by the hundred thousand would fill the disk.
    void set_frame_limit(std::size_t limit) { frame_limit_ = limit; }

    // The name of the message's enumeration field "tag", or "?".
    static std::string tag_of(const google::protobuf::Message& message);

private:
    FILE* file_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::size_t frame_limit_ = 0;
};
