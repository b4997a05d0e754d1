/*
 * Gates one connection's outgoing messages on the existence of a file: send() asks holding()
 * first, and what was kept leaves through release() ahead of any newer message.
 */
#include "tools/vx_tool_hold.hpp"
#include "tools/vx_tool_link.hpp"
#include "tools/vx_tool_transcript.hpp"

#include <sys/stat.h>

#include <google/protobuf/message.h>

bool vx_tool_hold_t::holding()
{
    if (released || path.empty())
        return false;
    struct stat st;
    released = ::stat(path.c_str(), &st) == 0;
    return !released;
}

bool vx_tool_hold_t::send(vx_tool_link_t& link, const google::protobuf::Message& message)
{
    if (holding()) {
        // New() gives an empty object of the same concrete type, so the copy outlives a caller's
        // message that is gone before the file appears.
        kept.emplace_back(message.New());
        kept.back()->CopyFrom(message);
        return true;
    }
    return release(link) && link.send(message);
}

bool vx_tool_hold_t::release(vx_tool_link_t& link)
{
    if (kept.empty() || holding())
        return true;
    transcript.event("RELEASE", std::to_string(kept.size()));
    std::deque<std::unique_ptr<google::protobuf::Message>> out;
    out.swap(kept);
    for (const std::unique_ptr<google::protobuf::Message>& message : out)
        if (!link.send(*message))
            return false;
    return true;
}
