// The schema files as the runtime sees them once main has started: every file
// registered (lexmap.proto too, which nothing imports), imports in order, the
// custom options and extensions, and which numbers each enumeration accepts.
#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "gurdek_client_ipc.pb.h"
#include "log.pb.h"
#include "pelind_vexad_ipc.pb.h"
#include "scan_report.pb.h"
#include "vexad_appinfo.pb.h"
#include "vexad_appstat.pb.h"
#include "vexad_config.pb.h"
#include "zomrit_client_ipc.pb.h"

#include "test_schema_util.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The pool that generated code registers its descriptors in. Looking files up here by name, and
// not through a generated class, is what shows that a file was linked and registered.
const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// What one schema file must contain. The lists are in declaration order and hold top-level names
// only: an enumeration nested in a message, such as kz.Log.LogType, is not listed here but appears
// in valid_sets_.
struct file_row_t {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

// Other tests depend on this table too: the extension count walks its files, and the enumeration
// count adds up its enums column.
const std::vector<file_row_t> files_ = {
  {"annotation.proto", "kz", {"google/protobuf/descriptor.proto"}, {}, {"LexHint"}},
  {"application.proto", "kz", {"annotation.proto", "error.proto"}, {"AppInfo", "AppStat", "AppConfig"}, {"Application"}},
  {"error.proto", "kz", {"annotation.proto"}, {"Error"}, {"ErrorCode"}},
  {"lexmap.proto", "kz", {}, {"LexValue", "LexOption", "LexMap"}, {}},
  {"scan_report.proto", "kz", {"annotation.proto"}, {"Archive", "Virus", "ScanReport"},
   {"ArchiveType", "VirusType", "ScanError"}},
  {"log.proto", "kz", {"annotation.proto"}, {"Log"}, {"LogLevel"}},
  {"socket.proto", "kz", {}, {"IPAddress", "IPSocket", "AnySocket"}, {}},
  {"vexad_config.proto", "kz", {"annotation.proto", "application.proto", "log.proto", "socket.proto"},
   {"VexadEndpointConfig", "VexadEndpointConfigs", "VexadConfig"}, {}},
  {"vexad_appinfo.proto", "kz", {"application.proto"}, {"VexadAppInfo"}, {}},
  {"vexad_appstat.proto", "kz", {"application.proto"}, {"VexadConnectionsStat", "VexadAppStat"}, {}},
  {"pelind_vexad_ipc.proto", "kz",
   {"error.proto", "vexad_appinfo.proto", "vexad_appstat.proto", "vexad_config.proto"},
   {"Vexad2PelindMessage", "Pelind2VexadMessage"}, {}},
  {"gurdek_client_ipc.proto", "gk",
   {"action.proto", "application.proto", "disk.proto", "error.proto", "quarantine.proto", "scan_report.proto",
    "threat.proto"},
   {"ActionSet", "ScanRequest", "ScanInfoOptions", "ScanDetails", "ScanProgress", "ScanResult", "ScanInfo",
    "FlowOptions", "ProxyOptions", "DirEntry", "ClientMessage", "ServerMessage"},
   {"ScanState"}},
  {"zomrit_client_ipc.proto", "zm", {"application.proto", "error.proto", "scan_report.proto"},
   {"ScanOptions", "ClientMessage", "ServerMessage"}, {}},
  {"action.proto", "kz", {"annotation.proto"}, {}, {"FileAction", "QEntryAction"}},
  {"threat.proto", "kz",
   {"action.proto", "application.proto", "error.proto", "file.proto", "scan_report.proto", "remote_user.proto"},
   {"FileOperation", "FileThreat"}, {}},
  {"quarantine.proto", "kz",
   {"action.proto", "application.proto", "error.proto", "file.proto", "scan_report.proto", "remote_user.proto"},
   {"QEntryOperation", "QEntry"}, {}},
  {"disk.proto", "kz", {}, {"Partition", "Disk"}, {}},
  {"file.proto", "kz", {}, {"XAttr", "FileStat"}, {}},
  {"remote_user.proto", "kz", {}, {"RemoteUser"}, {}},
};

using schema_test::all_messages;

// Compares whole vectors, so an import or type that is added, removed or moved fails just as a
// renamed one does.
TEST(SchemaRegistry, EveryFileIsRegisteredWithItsImportsInOrder)
{
  // Counts the rows of the table, not the files in the pool. It makes sure a row is not dropped by
  // accident, which would silently leave a file unchecked.
  ASSERT_EQ(files_.size(), 19u);
  for (const file_row_t& row : files_) {
    SCOPED_TRACE(row.file);
    const FileDescriptor* f = pool()->FindFileByName(row.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i)
      imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    std::vector<std::string> messages, enums;
    for (int i = 0; i < f->message_type_count(); ++i)
      messages.push_back(f->message_type(i)->name());
    for (int i = 0; i < f->enum_type_count(); ++i)
      enums.push_back(f->enum_type(i)->name());
    EXPECT_EQ(messages, row.messages);
    EXPECT_EQ(enums, row.enums);
    EXPECT_EQ(f->service_count(), 0);
  }
}

// One extension: what it extends, its number there, and the type of value it holds.
struct extension_row_t {
  const char* name;
  const char* extendee;
  int number;
  FieldDescriptor::Type type;
  const char* value_type;  // message or enumeration type, else empty
};

// Extension numbers only have to be unique within the message they extend. That is why 50001 can
// appear three times, on message, field and enumeration value options, and 20 once on each of the
// three records.
const std::vector<extension_row_t> extensions_ = {
  {"kz.app", "google.protobuf.MessageOptions", 50001, FieldDescriptor::TYPE_INT32, ""},
  {"kz.ini_section", "google.protobuf.MessageOptions", 50002, FieldDescriptor::TYPE_STRING, ""},
  {"kz.hint", "google.protobuf.FieldOptions", 50001, FieldDescriptor::TYPE_ENUM, "kz.LexHint"},
  {"kz.lex", "google.protobuf.EnumValueOptions", 50001, FieldDescriptor::TYPE_STRING, ""},
  {"kz.vexad_config", "kz.AppConfig", 20, FieldDescriptor::TYPE_MESSAGE, "kz.VexadConfig"},
  {"kz.vexad_info", "kz.AppInfo", 20, FieldDescriptor::TYPE_MESSAGE, "kz.VexadAppInfo"},
  {"kz.vexad_stat", "kz.AppStat", 20, FieldDescriptor::TYPE_MESSAGE, "kz.VexadAppStat"},
};

// First counts every extension in the listed files, then looks up each expected name. A matching
// total plus seven successful lookups leaves no room for an eighth.
TEST(SchemaRegistry, ExtensionsAreTheSevenDeclaredOnes)
{
  // An extension can be declared at file level or inside a message, and the descriptors count
  // these separately, so both have to be added.
  int declared = 0;
  for (const file_row_t& row : files_) {
    const FileDescriptor* f = pool()->FindFileByName(row.file);
    ASSERT_NE(f, nullptr);
    declared += f->extension_count();
  }
  for (const Descriptor* d : all_messages())
    declared += d->extension_count();
  EXPECT_EQ(declared, static_cast<int>(extensions_.size()));

  for (const extension_row_t& row : extensions_) {
    SCOPED_TRACE(row.name);
    const FieldDescriptor* x = pool()->FindExtensionByName(row.name);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->containing_type()->full_name(), row.extendee);
    EXPECT_EQ(x->number(), row.number);
    EXPECT_EQ(x->type(), row.type);
    EXPECT_EQ(x->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_FALSE(x->has_default_value());
    // message_type() and enum_type() return null for fields of another kind. A scalar extension
    // reaches the last branch, where the row must have an empty value_type.
    if (x->message_type())
      EXPECT_EQ(x->message_type()->full_name(), row.value_type);
    else if (x->enum_type())
      EXPECT_EQ(x->enum_type()->full_name(), row.value_type);
    else
      EXPECT_STREQ(row.value_type, "");
  }
  // The generated identifiers carry the number as well, and code uses them directly, so they are
  // held to the same value as the descriptors.
  EXPECT_EQ(kz::vexad_config.number(), 20);
  EXPECT_EQ(kz::vexad_info.number(), 20);
  EXPECT_EQ(kz::vexad_stat.number(), 20);
}

// Extensions can only be added to a message that reserves a range for them. Every message is
// visited, so a range on a fourth one fails.
TEST(SchemaRegistry, OnlyTheThreeSuiteRecordsHaveExtensionRanges)
{
  const std::set<std::string> extendable = {"kz.AppInfo", "kz.AppStat", "kz.AppConfig"};
  for (const Descriptor* d : all_messages()) {
    SCOPED_TRACE(d->full_name());
    if (!extendable.count(d->full_name())) {
      EXPECT_EQ(d->extension_range_count(), 0);
      continue;
    }
    ASSERT_EQ(d->extension_range_count(), 1);
    // The end bound is not part of the range: numbers 1 to 999 are open to extensions, which
    // includes the 20 used by the three records, and 1000 is not.
    EXPECT_EQ(d->extension_range(0)->start, 1);
    EXPECT_EQ(d->extension_range(0)->end, 1000);  // exclusive
  }
}

// Adds up the oneofs of all messages before looking at the two known ones. A total of two, with
// exactly one in each listed message, means no other message has any.
TEST(SchemaRegistry, OnlyTwoMessagesHaveAOneof)
{
  struct oneof_row_t {
    const char* message;
    const char* oneof;
    std::vector<std::string> members;
  };
  const std::vector<oneof_row_t> oneofs = {
    {"kz.LexOption", "data", {"value", "map"}},
    {"kz.AnySocket", "type", {"local", "ip"}},
  };
  int found = 0;
  for (const Descriptor* d : all_messages())
    found += d->oneof_decl_count();
  EXPECT_EQ(found, static_cast<int>(oneofs.size()));
  for (const oneof_row_t& row : oneofs) {
    SCOPED_TRACE(row.message);
    const Descriptor* d = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->oneof_decl_count(), 1);
    EXPECT_EQ(d->oneof_decl(0)->name(), row.oneof);
    std::vector<std::string> members;
    for (int i = 0; i < d->oneof_decl(0)->field_count(); ++i)
      members.push_back(d->oneof_decl(0)->field(i)->name());
    EXPECT_EQ(members, row.members);
  }
}

// Works in both directions: each listed field must carry its hint, and then a sweep over all
// messages expects a hint on precisely the listed fields and nowhere else.
TEST(SchemaRegistry, CustomOptionsSitOnTheConfigurationOnly)
{
  struct hint_row_t {
    const char* message;
    const char* field;
    kz::LexHint hint;
  };
  const std::vector<hint_row_t> hints = {
    {"kz.VexadEndpointConfig", "read_timeout", kz::TIME},
    {"kz.VexadEndpointConfig", "stream_max_length", kz::SIZE},
    {"kz.VexadEndpointConfig", "scan_timeout", kz::TIME},
    {"kz.VexadEndpointConfig", "heuristic_analysis", kz::ONOFF},
    {"kz.VexadEndpointConfig", "tag", kz::MAP_TAG},
    {"kz.VexadConfig", "exe_path", kz::ABSPATH},
    {"kz.VexadConfig", "read_timeout", kz::TIME},
    {"kz.VexadConfig", "stream_max_length", kz::SIZE},
    {"kz.VexadConfig", "scan_timeout", kz::TIME},
    {"kz.VexadConfig", "heuristic_analysis", kz::ONOFF},
    {"kz.VexadConfig", "endpoint", kz::MAPS},
  };
  // Full names of the fields confirmed so far; the sweep at the end uses them to decide whether a
  // hint is expected.
  std::set<std::string> hinted;
  for (const hint_row_t& row : hints) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* d = pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    // Presence is checked first because GetExtension on an absent option returns the default, the
    // first LexHint value, and could then match a row by chance.
    ASSERT_TRUE(f->options().HasExtension(kz::hint));
    EXPECT_EQ(f->options().GetExtension(kz::hint), row.hint);
    hinted.insert(f->full_name());
  }

  const Descriptor* config = kz::VexadConfig::descriptor();
  EXPECT_EQ(config->options().GetExtension(kz::app), 20);
  EXPECT_EQ(config->options().GetExtension(kz::ini_section), "VexaD");
  for (const Descriptor* d : all_messages()) {
    SCOPED_TRACE(d->full_name());
    // Comparing pointers is enough, since a pool holds a single descriptor for each message type.
    if (d != config) {
      EXPECT_FALSE(d->options().HasExtension(kz::app));
      EXPECT_FALSE(d->options().HasExtension(kz::ini_section));
    }
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(d->field(i)->options().HasExtension(kz::hint), hinted.count(d->field(i)->full_name()) == 1)
        << d->field(i)->full_name();
  }
}

// Numbers each enumeration accepts; the probe runs over -2 .. 1001.
struct valid_row_t {
  const char* name;
  // The generated check for the enumeration. It takes a plain int, so it can be asked about
  // numbers that are not values.
  bool (*is_valid)(int);
  std::set<int> numbers;
};

// Both ends are included, so range(0, 3) is {0, 1, 2, 3}. If from is greater than to, the set is
// empty.
std::set<int> range(int from, int to)
{
  std::set<int> out;
  for (int i = from; i <= to; ++i)
    out.insert(i);
  return out;
}

// Union of the parts, used for enumerations with gaps: range(0, 3) and range(10, 13) together give
// eight numbers. A number given twice is kept once, so overlapping parts do not raise the size
// compared later.
std::set<int> join(std::initializer_list<std::set<int>> parts)
{
  std::set<int> out;
  for (const std::set<int>& p : parts)
    out.insert(p.begin(), p.end());
  return out;
}

// Gaps matter as much as values. For kz.ErrorCode the parts 20 to 38 and 40 to 45 leave out 39, so
// a received 39 must be rejected as a code.
const std::vector<valid_row_t> valid_sets_ = {
  {"kz.LexHint", kz::LexHint_IsValid, join({range(0, 3), range(10, 13)})},
  {"kz.Application", kz::Application_IsValid,
   join({{1, 2, 3, 4, 5, 6, 7, 8, 20, 21}, range(40, 43), range(50, 52),
         {60, 99, 100, 102, 103}, range(200, 203), {300, 400}})},
  {"kz.ErrorCode", kz::ErrorCode_IsValid,
   join({range(0, 13), range(20, 38), range(40, 45), range(47, 49), range(60, 71), range(80, 82),
         range(89, 94), {97, 98, 102}, range(104, 110), range(112, 125)})},
  {"kz.ArchiveType", kz::ArchiveType_IsValid, range(1, 3)},
  {"kz.VirusType", kz::VirusType_IsValid, range(1, 8)},
  {"kz.ScanError", kz::ScanError_IsValid,
   join({range(1, 10), range(20, 26), range(30, 35), range(40, 42), {44, 46, 50, 100}})},
  {"kz.LogLevel", kz::LogLevel_IsValid, range(1, 5)},
  {"kz.Log.LogType", kz::Log_LogType_IsValid, range(1, 4)},
  {"kz.Log.LogFacility", kz::Log_LogFacility_IsValid, join({range(1, 3), range(10, 17)})},
  {"kz.FileAction", kz::FileAction_IsValid, range(1, 5)},
  {"kz.QEntryAction", kz::QEntryAction_IsValid, range(1, 4)},
  {"kz.Vexad2PelindMessage.MessageTag", kz::Vexad2PelindMessage_MessageTag_IsValid, range(1, 6)},
  {"kz.Pelind2VexadMessage.MessageTag", kz::Pelind2VexadMessage_MessageTag_IsValid, range(1, 4)},
  {"gk.DirEntry.Type", gk::DirEntry_Type_IsValid, range(1, 4)},
  {"gk.ClientMessage.ClientMessageTag", gk::ClientMessage_ClientMessageTag_IsValid,
   join({range(1, 5), range(10, 16), {20, 21, 23, 24, 26}, range(30, 33), range(40, 43), {49, 50}})},
  {"gk.ServerMessage.ServerMessageTag", gk::ServerMessage_ServerMessageTag_IsValid,
   join({range(1, 4), {10, 11, 20, 21, 23, 30, 32, 33, 40, 41, 42, 48, 49, 50}})},
  {"gk.ScanState", gk::ScanState_IsValid, range(1, 3)},
  {"zm.ClientMessage.ClientMessageTag", zm::ClientMessage_ClientMessageTag_IsValid, range(1, 6)},
  {"zm.ServerMessage.ServerMessageTag", zm::ServerMessage_ServerMessageTag_IsValid, range(1, 5)},
};

// Asks the generated function and the descriptor about the same numbers and compares both with the
// table, so the two sources can't drift apart unnoticed.
TEST(SchemaRegistry, EnumerationsAcceptExactlyTheirValues)
{
  // Spot checks that the tables below must agree with.
  EXPECT_FALSE(kz::ErrorCode_IsValid(39));
  EXPECT_TRUE(kz::ErrorCode_IsValid(124));
  EXPECT_FALSE(kz::Application_IsValid(9));
  EXPECT_FALSE(kz::Application_IsValid(19));

  // Makes sure no enumeration lacks a row. Nested ones are counted through the message descriptors
  // and top-level ones through files_: 9 + 10 = 19, the size of valid_sets_.
  std::size_t enums = 0;
  for (const Descriptor* d : all_messages())
    enums += d->enum_type_count();
  for (const file_row_t& row : files_)
    enums += row.enums.size();
  EXPECT_EQ(enums, valid_sets_.size());

  for (const valid_row_t& row : valid_sets_) {
    SCOPED_TRACE(row.name);
    const google::protobuf::EnumDescriptor* e = pool()->FindEnumTypeByName(row.name);
    ASSERT_NE(e, nullptr);
    // Catches what the probe below can't see: a value outside -2 to 1001, or a second name for a
    // number already listed, would make value_count() larger than the set.
    EXPECT_EQ(static_cast<std::size_t>(e->value_count()), row.numbers.size());
    // The first declared value is what an unset field reads as.
    EXPECT_EQ(e->value(0)->number(), *row.numbers.begin());
    // The probe starts below zero and ends well above 400, the highest number in the table, so
    // both edges of every set are tested from outside too.
    for (int n = -2; n <= 1001; ++n) {
      const bool expected = row.numbers.count(n) == 1;
      EXPECT_EQ(row.is_valid(n), expected) << n;
      EXPECT_EQ(e->FindValueByNumber(n) != nullptr, expected) << n;
    }
  }
}

}  // namespace
