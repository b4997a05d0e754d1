#pragma once
// Blocking length-framed message I/O for the stand-in services: a 4-byte
// little-endian length, then one serialized message. Written apart from the
// daemon's own link so that a framing fault there is not mirrored here.
#include <cstdint>
#include <string>

namespace google { namespace protobuf { class Message; } }

class vx_tool_transcript_t;

class vx_tool_link_t {
public:
    // Takes ownership of fd; the transcript (may be null) records every frame.
    vx_tool_link_t(int fd, vx_tool_transcript_t* transcript);
    ~vx_tool_link_t();
    vx_tool_link_t(const vx_tool_link_t&) = delete;
    vx_tool_link_t& operator=(const vx_tool_link_t&) = delete;

    int fd() const { return fd_; }

    // Reads one frame. Returns false at end of data or on an error; a length
    // of 0 or above max_size also ends reading (the text says why).
    bool read_frame(std::string& payload, std::string* why = nullptr);
    // Parses a frame's payload with the required-field check.
    static bool parse(const std::string& payload, google::protobuf::Message& message);

    // Sends one message (partial messages allowed) and records it.
    bool send(const google::protobuf::Message& message);
    // Sends raw bytes as the payload of one frame (for fault injection).
    bool send_payload(const std::string& payload, const std::string& note);
    // Sends raw bytes with no framing at all (for fault injection).
    bool send_raw(const std::string& bytes, const std::string& note);

    // Records a received message.
    void record_in(const google::protobuf::Message& message);

    void close();

    static const uint32_t max_size = 0x4000000;

private:
    int fd_;
    vx_tool_transcript_t* transcript_;
};
