/*
 * Turns messages and events into transcript lines: message() prints a protobuf message as one line
 * of text, finds its tag by reflection and hands both to line(), which does the writing.
 * Connection threads share one object, so line() writes and flushes under the mutex.
 */
#include "tools/vx_tool_transcript.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

// A file that cannot be opened leaves file_ null, which silences line() just as an empty path
// does.
vx_tool_transcript_t::vx_tool_transcript_t(const std::string& path)
    : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")),
      start_(std::chrono::steady_clock::now())
{
}

vx_tool_transcript_t::~vx_tool_transcript_t()
{
    if (file_)
        std::fclose(file_);
}

std::string vx_tool_transcript_t::tag_of(const google::protobuf::Message& message)
{
    const auto* field = message.GetDescriptor()->FindFieldByName("tag");
    if (!field || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM)
        return "?";
    const auto* reflection = message.GetReflection();
    if (!reflection->HasField(message, field))
        return "?";
    int number = reflection->GetEnumValue(message, field);
    const auto* value = field->enum_type()->FindValueByNumber(number);
    return value ? value->name() : std::to_string(number);
}

void vx_tool_transcript_t::message(char dir, const google::protobuf::Message& message)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.SetUseUtf8StringEscaping(false);
    std::string text;
    printer.PrintToString(message, &text);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    // With a limit of 10, a 25-byte text becomes its first 10 bytes plus "..."; 0 means no limit.
    if (frame_limit_ != 0 && text.size() > frame_limit_) {
        text.resize(frame_limit_);
        text += "...";
    }
    line(dir, tag_of(message), text);
}

void vx_tool_transcript_t::line(char dir, const std::string& tag, const std::string& text)
{
    if (!file_)
        return;
    // Taken before the lock, so lines of two threads can be written with slightly reversed times.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%c %lld %s %s\n", dir, static_cast<long long>(ms), tag.c_str(), text.c_str());
    std::fflush(file_);
}
