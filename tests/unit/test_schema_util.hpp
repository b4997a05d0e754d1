// Helpers shared by the schema tests: hex payloads, messages by type name and
// a capture of the protobuf library's own log lines.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace schema_test {

// "08 01" -> the two bytes 0x08 0x01; spaces are ignored.
inline std::string from_hex(const std::string& text)
{
  std::string out, digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      digits += c;
  if (digits.size() % 2 != 0)
    throw std::invalid_argument("odd hex text: " + text);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(const std::string& bytes)
{
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
    out += buf;
  }
  return out;
}

// A fresh message of a generated type, found by its full name ("kz.Error").
inline std::unique_ptr<google::protobuf::Message> new_message(const std::string& type)
{
  const google::protobuf::Descriptor* d =
    google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d)
    throw std::invalid_argument("no message type " + type);
  return std::unique_ptr<google::protobuf::Message>(
    google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

inline std::string serialize_partial(const google::protobuf::Message& m)
{
  std::string out;
  if (!m.SerializePartialToString(&out))
    throw std::runtime_error("cannot serialise " + m.GetTypeName());
  return out;
}

// Every message of the schema files, nested ones included: the files the
// three link protocols reach, plus lexmap.proto, which nothing imports.
inline std::vector<const google::protobuf::Descriptor*> all_messages()
{
  std::vector<const google::protobuf::FileDescriptor*> todo;
  for (const char* name : {"pelind_vexad_ipc.proto", "gurdek_client_ipc.proto", "zomrit_client_ipc.proto",
                           "lexmap.proto"})
    todo.push_back(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name));
  std::set<const google::protobuf::FileDescriptor*> seen;
  std::vector<const google::protobuf::Descriptor*> out, nested;
  while (!todo.empty()) {
    const google::protobuf::FileDescriptor* f = todo.back();
    todo.pop_back();
    if (!f || f->package() == "google.protobuf" || !seen.insert(f).second)
      continue;
    for (int i = 0; i < f->dependency_count(); ++i)
      todo.push_back(f->dependency(i));
    for (int i = 0; i < f->message_type_count(); ++i)
      nested.push_back(f->message_type(i));
  }
  while (!nested.empty()) {
    const google::protobuf::Descriptor* d = nested.back();
    nested.pop_back();
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
      nested.push_back(d->nested_type(i));
  }
  return out;
}

// Records every line the protobuf library logs while it exists.
class log_capture_t {
public:
  log_capture_t() { previous_ = google::protobuf::SetLogHandler(&log_capture_t::handle_log); lines().clear(); }
  ~log_capture_t() { google::protobuf::SetLogHandler(previous_); }
  log_capture_t(const log_capture_t&) = delete;
  log_capture_t& operator=(const log_capture_t&) = delete;

  static std::vector<std::string>& lines()
  {
    static std::vector<std::string> lines_;
    return lines_;
  }

private:
  static void handle_log(google::protobuf::LogLevel, const char*, int, const std::string& message)
  {
    lines().push_back(message);
  }

  google::protobuf::LogHandler* previous_;
};

}  // namespace schema_test
