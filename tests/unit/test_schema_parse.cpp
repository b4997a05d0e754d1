// What decides whether a received message is accepted, and what it then reads
// and writes back: required fields anywhere in the tree, undeclared numbers,
// oneofs, merging, declared defaults, nesting depth and raw bytes in strings.
#include "annotation.pb.h"
#include "gurdek_client_ipc.pb.h"
#include "lexmap.pb.h"
#include "pelind_vexad_ipc.pb.h"
#include "scan_report.pb.h"
#include "socket.pb.h"
#include "vexad_config.pb.h"
#include "zomrit_client_ipc.pb.h"

#include "test_schema_util.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using schema_test::from_hex;
using schema_test::new_message;
using schema_test::serialize_partial;
using schema_test::to_hex;

// One payload and the verdict expected for it. The full protobuf name in type goes to new_message
// and hex goes through from_hex, so a row needs no generated class of its own.
struct complete_row_t {
  const char* type;
  const char* hex;
  // The verdict covers nested messages as well as the top one. In "0a 01 61 a2 01 00" the report
  // has its own object "a", but a2 01 00 adds a zero-length message in field 20, and that inner
  // report has no object, so the whole payload counts as incomplete.
  bool complete;
};

// Every payload is well formed; only its required fields decide.
const std::vector<complete_row_t> completeness_ = {
  {"kz.Error", "", false},
  {"kz.Error", "12 01 78", false},
  {"kz.Error", "08 00", true},
  {"kz.ScanReport", "", false},
  {"kz.ScanReport", "0a 01 61", true},
  {"kz.ScanReport", "0a 01 61 a2 01 00", false},            // item without object
  {"kz.ScanReport", "0a 01 61 a2 01 03 0a 01 62", true},
  {"kz.ScanReport", "0a 01 61 32 02 08 01", false},         // virus without name
  {"kz.ScanReport", "0a 01 61 22 02 08 01", false},         // archive without name
  {"kz.VexadEndpointConfigs", "0a 02 10 05", false},        // section without tag
  {"kz.VexadConfig", "82 19 04 0a 02 10 05", false},
  {"kz.VexadConfig", "82 19 06 0a 04 c2 3e 01 61", true},   // tag, no socket
  {"kz.VexadConfig", "82 19 0d 0a 0b 0a 05 12 03 0a 01 31 c2 3e 01 61", false},  // ip without port
  {"kz.VexadConfig", "12 00", false},                       // log without type
  {"kz.VexadConfig", "c2 3e 00", false},                    // actual_log without type
  {"kz.VexadConfig", "c2 3e 02 08 02", true},
  {"kz.Pelind2VexadMessage", "08 01", true},
  {"kz.Pelind2VexadMessage", "08 01 10 01 22 07 82 19 04 0a 02 10 05", false},
  {"kz.Pelind2VexadMessage", "08 02 a2 06 00", false},      // error without code
  {"kz.Pelind2VexadMessage", "08 02 3a 01 2f a2 06 02 08 78", true},
  {"kz.AnySocket", "12 03 0a 01 31", false},
  {"kz.AnySocket", "12 07 0a 01 31 10 f0 a2 04", true},     // port 70000
  {"kz.AnySocket", "", true},
  {"kz.VexadAppStat", "0a 04 08 03 10 01", false},
  {"kz.VexadAppStat", "0a 06 08 03 10 01 18 00", true},
  {"kz.Vexad2PelindMessage", "08 06 32 06 0a 04 08 03 10 01", false},
  {"kz.AppStat", "c0 3e 14", false},                        // no pid
  {"kz.AppStat", "a2 01 00 c0 3e 14 c8 3e 01", false},      // extension 20 incomplete
  {"kz.AppStat", "a2 01 08 0a 06 08 00 10 00 18 00 c0 3e 14 c8 3e 01", true},
  {"kz.LexOption", "", false},
  {"kz.LexOption", "0a 01 6b", true},
  {"kz.LexOption", "0a 01 6b 12 00", true},
  {"kz.LexOption", "0a 01 6b 1a 02 0a 00", false},
  {"kz.LexMap", "0a 00", false},
  {"kz.LexMap", "0a 03 0a 01 6b", true},
  {"gk.ServerMessage", "", false},
  {"gk.ServerMessage", "08 29 5a 00", false},               // report without object
  {"gk.ServerMessage", "08 0a 32 10 10 01 1a 02 0a 00 22 04 08 01 10 02 28 14 30 01", false},  // no threat_id
  {"gk.ServerMessage", "08 0a 32 12 08 05 10 01 1a 02 0a 00 22 04 08 01 10 02 28 14 30 01", true},
  {"gk.ServerMessage", "08 32 52 09 0a 01 64 10 01 18 01 20 01", false},  // disk without size
  {"gk.ServerMessage", "08 32 52 10 0a 01 64 10 01 18 01 20 01 28 01 42 03 0a 01 70", false},  // no offset
  {"gk.ServerMessage", "08 32 52 12 0a 01 64 10 01 18 01 20 01 28 01 42 05 0a 01 70 10 00", true},
  {"gk.ServerMessage", "08 14 3a 0f 0a 01 65 28 01 32 02 0a 00 3a 04 08 01 10 02", false},  // no restore_path
  {"gk.ServerMessage", "08 14 3a 12 0a 01 65 22 01 2f 28 01 32 02 0a 00 3a 04 08 01 10 02", true},
  {"gk.ServerMessage", "08 03 22 02 08 01", false},         // scan info without state
  {"kz.FileThreat", "08 05 10 01 1a 00 22 04 08 01 10 02 28 14 30 01", false},  // report without object
  {"kz.FileThreat", "08 05 10 01 1a 02 0a 00 22 02 08 01 28 14 30 01", false},  // stat without ino
  {"kz.FileThreat", "08 05 10 01 1a 02 0a 00 22 0a 08 01 10 02 a2 06 03 0a 01 6e 28 14 30 01", false},
  {"kz.FileThreat", "08 05 10 01 1a 02 0a 00 22 04 08 01 10 02 28 14 30 01 a2 01 04 08 01 10 01", false},
  {"kz.FileThreat", "08 05 10 01 1a 02 0a 00 22 04 08 01 10 02 28 14 30 01 a2 01 06 08 01 10 01 18 00", true},
  {"kz.QEntry", "0a 01 65 22 01 2f 28 01 32 02 0a 00 3a 04 08 01 10 02 42 04 08 01 10 01", false},
  {"kz.RemoteUser", "", true},
  {"zm.ServerMessage", "08 01", true},
  {"zm.ServerMessage", "08 01 22 00", false},
  {"zm.ServerMessage", "08 04 a2 06 00", false},
};

// Each payload is parsed twice. The partial parse ignores required fields and leaves the verdict
// to IsInitialized; the ordinary parse must then refuse exactly the same rows. Together they show
// that a refusal comes from a required field and not from broken bytes.
TEST(SchemaParse, RequiredFieldsAnywhereInTheTree)
{
  for (const complete_row_t& row : completeness_) {
    SCOPED_TRACE(std::string(row.type) + " [" + row.hex + "]");
    const std::string bytes = from_hex(row.hex);
    std::unique_ptr<Message> partial = new_message(row.type);
    // A partial parse fails only on malformed bytes, so a mistyped hex string stops the test here
    // instead of passing as an incomplete message.
    ASSERT_TRUE(partial->ParsePartialFromString(bytes));
    EXPECT_EQ(partial->IsInitialized(), row.complete);
    // A new capture is made for every row, after the partial parse, because the count below
    // expects the lines of this one ParseFromString and nothing from earlier rows.
    schema_test::log_capture_t capture;
    std::unique_ptr<Message> checked = new_message(row.type);
    EXPECT_EQ(checked->ParseFromString(bytes), row.complete);
    // The runtime names the type in the one line it logs for a refusal.
    const std::vector<std::string>& lines = schema_test::log_capture_t::lines();
    // This has to be an ASSERT, since lines[0] is read next and would be out of range if nothing
    // had been logged.
    ASSERT_EQ(lines.size(), row.complete ? 0u : 1u);
    if (!row.complete) {
      // Calling rfind with position 0 can only match at the start of the string, so this is a
      // prefix test. The list of field names that follows the prefix is not compared.
      EXPECT_EQ(lines[0].rfind(std::string("Can't parse message of type \"") + row.type +
                                 "\" because it is missing required fields: ", 0),
                0u)
        << lines[0];
    }
  }
}

// A payload with one varint the schema can't place: either a number its enumeration does not list
// or a field number the message does not have. In both cases the proto2 runtime moves the value to
// the unknown field set instead of dropping it.
struct undeclared_row_t {
  const char* type;
  const char* hex;
  int number;              // the retained field's number
  uint64_t value;          // and its varint
  const char* enum_field;  // the declared enumeration field left unset, if any
  bool complete;
  // The bytes can come back in another order, because known fields are written first by number and
  // unknown ones follow. "08 06 10 01 18 00" has an unlisted action 6 in field 1, so it returns as
  // "10 01 18 00 08 06".
  const char* written;     // serialised again
};

// To read a row, split the tag into field number times 8 plus wire type. In "38 2b" the tag 0x38
// is 56, which is field 7 with wire type 0, and 0x2b is the value 43. In "f0 01 13" the two-byte
// tag is 240, so field 30, with value 19.
const std::vector<undeclared_row_t> undeclared_ = {
  // Required enumeration fields: the message is incomplete.
  {"kz.Error", "08 27", 1, 39, "code", false, "08 27"},
  {"kz.Pelind2VexadMessage", "08 00", 1, 0, "tag", false, "08 00"},
  {"kz.Pelind2VexadMessage", "08 05", 1, 5, "tag", false, "08 05"},
  {"zm.ServerMessage", "08 06", 1, 6, "tag", false, "08 06"},
  {"gk.ServerMessage", "08 1f", 1, 31, "tag", false, "08 1f"},
  {"kz.Log", "08 05", 1, 5, "type", false, "08 05"},
  {"kz.Log", "08 00", 1, 0, "type", false, "08 00"},
  {"kz.FileOperation", "08 06 10 01 18 00", 1, 6, "action", false, "10 01 18 00 08 06"},
  {"kz.QEntryOperation", "08 05 10 01 18 00", 1, 5, "action", false, "10 01 18 00 08 05"},
  // Optional enumeration fields: unset, the message stays complete.
  {"kz.ScanReport", "0a 01 61 38 2b", 7, 43, "error", true, "0a 01 61 38 2b"},
  {"kz.ScanReport", "38 2b 0a 01 61", 7, 43, "error", true, "0a 01 61 38 2b"},
  {"kz.VexadConfig", "08 06", 1, 6, "log_level", true, "08 06"},
  {"kz.Log", "08 01 10 04", 2, 4, "facility", true, "08 01 10 04"},
  {"kz.Log", "08 01 10 12", 2, 18, "facility", true, "08 01 10 12"},
  {"gk.ClientMessage", "08 28 f0 01 13", 30, 19, "origin", true, "08 28 f0 01 13"},
  {"gk.ServerMessage", "08 04 48 27", 9, 39, "list_result", true, "08 04 48 27"},
  {"zm.ClientMessage", "08 01 10 09", 2, 9, "origin", true, "08 01 10 09"},
  // Field numbers the message does not declare.
  {"gk.ServerMessage", "68 05 08 01", 13, 5, nullptr, true, "08 01 68 05"},
  {"kz.Pelind2VexadMessage", "08 01 18 05", 3, 5, nullptr, true, "08 01 18 05"},
  {"kz.QEntryOperation", "08 01 10 01 18 00 20 07", 4, 7, nullptr, true, "08 01 10 01 18 00 20 07"},
  {"kz.FileStat", "08 01 10 02 48 03", 9, 3, nullptr, true, "08 01 10 02 48 03"},
};

// Follows one unplaceable value through its whole life: the verdict of a full parse, where
// reflection finds it afterwards, and whether it survives both serialising and copying.
TEST(SchemaParse, UndeclaredNumbersAreRetainedAndWrittenBack)
{
  for (const undeclared_row_t& row : undeclared_) {
    SCOPED_TRACE(std::string(row.type) + " [" + row.hex + "]");
    const std::string bytes = from_hex(row.hex);
    std::unique_ptr<Message> m = new_message(row.type);
    {
      // Rows with complete set to false make the runtime log a refusal. The capture lasts for this
      // one parse and its lines are not looked at.
      schema_test::log_capture_t quiet;
      EXPECT_EQ(m->ParseFromString(bytes), row.complete);
    }
    // The inspection starts from a fresh message and a partial parse, which succeeds for the
    // incomplete rows too, so one set of checks serves the whole table.
    m = new_message(row.type);
    ASSERT_TRUE(m->ParsePartialFromString(bytes));

    const Reflection* r = m->GetReflection();
    // With enum_field set, the field number is declared and only the value is unlisted, so the
    // field must exist and read as unset. Without it, the number itself must be absent from the
    // descriptor.
    if (row.enum_field) {
      const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(row.enum_field);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->number(), row.number);
      // An unlisted number in a required enumeration field therefore has the same effect as
      // leaving the field out, which is why "08 27" makes a kz.Error incomplete although field 1
      // was on the wire.
      EXPECT_FALSE(r->HasField(*m, f));
    } else {
      EXPECT_EQ(m->GetDescriptor()->FindFieldByNumber(row.number), nullptr);
    }
    const google::protobuf::UnknownFieldSet& unknown = r->GetUnknownFields(*m);
    // Exactly one entry may be retained; a second would mean that a field the row takes for
    // declared was not recognised. The ASSERT also guards the field(0) calls below.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), row.number);
    // varint() may only be called on an entry of varint type, so a mismatch has to end the test
    // before the next line.
    ASSERT_EQ(unknown.field(0).type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), row.value);

    EXPECT_EQ(to_hex(serialize_partial(*m)), row.written);
    // New() gives an empty message of the same concrete type, so this shows that CopyFrom carries
    // the unknown fields along with the declared ones.
    std::unique_ptr<Message> copy(m->New());
    copy->CopyFrom(*m);
    EXPECT_EQ(to_hex(serialize_partial(*copy)), row.written);
  }
}

// A payload that may name several members of one oneof, the member that must remain, and the bytes
// that remain with it.
struct oneof_row_t {
  const char* type;
  const char* hex;
  const char* member;  // nullptr: neither
  const char* written;
};

// A different member clears the one before it, but the same member seen again is merged. "12 03 0a
// 01 31" followed by "12 02 10 05" gives ip twice, first the address and then the port, and the
// result is one ip of 3 + 2 = 5 bytes: "12 05 0a 01 31 10 05".
const std::vector<oneof_row_t> oneofs_ = {
  {"kz.AnySocket", "0a 01 61 12 05 0a 01 31 10 01", "ip", "12 05 0a 01 31 10 01"},
  {"kz.AnySocket", "12 05 0a 01 31 10 01 0a 01 61", "local", "0a 01 61"},
  {"kz.AnySocket", "12 03 0a 01 31 12 02 10 05", "ip", "12 05 0a 01 31 10 05"},
  {"kz.AnySocket", "", nullptr, ""},
  {"kz.LexOption", "0a 01 6b 12 03 0a 01 78 1a 00", "map", "0a 01 6b 1a 00"},
  {"kz.LexOption", "0a 01 6b 1a 00 12 03 0a 01 78", "value", "0a 01 6b 12 03 0a 01 78"},
  {"kz.LexOption", "0a 01 6b", nullptr, "0a 01 6b"},
};

// The order on the wire decides, not the field numbers: local then ip leaves ip, and the same two
// reversed leave local. The serialised form confirms that the losing member is really gone.
TEST(SchemaParse, OneofKeepsTheLastMemberOnTheWire)
{
  for (const oneof_row_t& row : oneofs_) {
    SCOPED_TRACE(std::string(row.type) + " [" + row.hex + "]");
    std::unique_ptr<Message> m = new_message(row.type);
    // A full parse works even for the row that splits ip in two, because required fields are
    // checked once, after all bytes have been merged. The first half alone has no port and would
    // be refused.
    ASSERT_TRUE(m->ParseFromString(from_hex(row.hex)));
    // The descriptor returned is null when no member is set. An empty member still counts as set:
    // "1a 00" selects map although it has no content.
    const FieldDescriptor* held =
      m->GetReflection()->GetOneofFieldDescriptor(*m, m->GetDescriptor()->oneof_decl(0));
    if (row.member) {
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->name(), row.member);
    } else {
      EXPECT_EQ(held, nullptr);
    }
    EXPECT_EQ(to_hex(serialize_partial(*m)), row.written);
  }
}

// Two payloads of one type and the single serialisation expected when they are combined, first
// before second.
struct merge_row_t {
  const char* type;
  const char* first;
  const char* second;
  const char* merged;
};

// Sections add up, so two endpoint bodies of 6 bytes make one of 12, and the length byte goes from
// 06 to 0c. Oneof members follow the wire rule: the same member merges, another replaces it, and
// an empty second payload changes nothing.
const std::vector<merge_row_t> merges_ = {
  // Two endpoint fields make one list: the first's sections, then the second's.
  {"kz.VexadConfig", "82 19 06 0a 04 c2 3e 01 61", "82 19 06 0a 04 c2 3e 01 62",
   "82 19 0c 0a 04 c2 3e 01 61 0a 04 c2 3e 01 62"},
  {"kz.AnySocket", "0a 01 61", "12 03 0a 01 31", "12 03 0a 01 31"},
  {"kz.AnySocket", "12 03 0a 01 31", "12 02 10 05", "12 05 0a 01 31 10 05"},
  {"kz.AnySocket", "12 03 0a 01 31", "0a 01 62", "0a 01 62"},
  {"kz.AnySocket", "0a 01 61", "", "0a 01 61"},
};

// Combines each pair in two ways, with MergeFrom on parsed messages and by parsing the joined
// bytes, and expects the same output from both. Code may therefore append serialised messages
// instead of merging objects.
TEST(SchemaParse, MergingTwoMessagesAsTheWireDoes)
{
  for (const merge_row_t& row : merges_) {
    SCOPED_TRACE(std::string(row.type) + " [" + row.first + "] + [" + row.second + "]");
    std::unique_ptr<Message> target = new_message(row.type);
    std::unique_ptr<Message> source = new_message(row.type);
    // Both halves are parsed partially because one may be incomplete by itself, as "12 02 10 05"
    // is: it has a port but no address.
    ASSERT_TRUE(target->ParsePartialFromString(from_hex(row.first)));
    ASSERT_TRUE(source->ParsePartialFromString(from_hex(row.second)));
    target->MergeFrom(*source);
    EXPECT_EQ(to_hex(serialize_partial(*target)), row.merged);

    std::unique_ptr<Message> both = new_message(row.type);
    ASSERT_TRUE(both->ParsePartialFromString(from_hex(row.first) + from_hex(row.second)));
    EXPECT_EQ(to_hex(serialize_partial(*both)), row.merged);
  }
  // Repeats the first row through the generated accessors and with a full parse, which works
  // because each section has its tag. It also fixes the order of the list, "a" before "b".
  kz::VexadConfig config;
  ASSERT_TRUE(config.ParseFromString(from_hex("82 19 06 0a 04 c2 3e 01 61 82 19 06 0a 04 c2 3e 01 62")));
  ASSERT_EQ(config.endpoint().item_size(), 2);
  EXPECT_EQ(config.endpoint().item(0).tag(), "a");
  EXPECT_EQ(config.endpoint().item(1).tag(), "b");
}

// One field of a fresh message: whether the schema states a default for it, and the value it
// yields as text in the form read_singular produces.
struct default_row_t {
  const char* type;
  const char* field;
  bool declared;      // a default declared in the schema
  const char* reads;  // what an unset field reads as
};

const std::vector<default_row_t> defaults_ = {
  {"gk.ProxyOptions", "scan_timeout_ms", true, "30000"},
  {"gk.ProxyOptions", "heuristic_analysis", true, "true"},
  {"gk.ProxyOptions", "packer_max_level", true, "8"},
  {"gk.ProxyOptions", "archive_max_level", true, "0"},
  {"gk.ProxyOptions", "mail_max_level", true, "8"},
  {"gk.ProxyOptions", "container_max_level", true, "8"},
  {"gk.ProxyOptions", "max_compression_ratio", true, "500"},
  {"gk.FlowOptions", "scan_timeout_ms", true, "30000"},
  {"gk.FlowOptions", "heuristic_analysis", true, "true"},
  {"gk.FlowOptions", "packer_max_level", true, "8"},
  {"gk.FlowOptions", "archive_max_level", true, "0"},
  {"gk.FlowOptions", "mail_max_level", true, "8"},
  {"gk.FlowOptions", "container_max_level", true, "8"},
  {"gk.FlowOptions", "max_compression_ratio", true, "500"},
  {"gk.ScanRequest", "scan_processes", true, "false"},
  {"gk.ScanRequest", "follow_symlinks", true, "false"},
  {"gk.ScanRequest", "scan_timeout_ms", true, "0"},
  {"gk.ScanRequest", "heuristic_analysis", true, "true"},
  {"gk.ScanRequest", "shell_trace", true, "false"},
  {"gk.ScanRequest", "packer_max_level", true, "8"},
  {"gk.ScanRequest", "archive_max_level", true, "8"},
  {"gk.ScanRequest", "mail_max_level", true, "8"},
  {"gk.ScanRequest", "container_max_level", true, "8"},
  {"gk.ScanRequest", "max_compression_ratio", true, "500"},
  {"gk.ScanInfoOptions", "progress_interval_ms", true, "0"},
  {"gk.ScanInfoOptions", "report_clean", true, "false"},
  {"gk.ScanInfoOptions", "report_errors", true, "false"},
  {"gk.ScanInfoOptions", "report_threats", true, "false"},
  {"gk.ActionSet", "on_known_virus", true, "4"},
  {"gk.ActionSet", "on_incurable", true, "4"},
  {"gk.ActionSet", "on_suspicious", true, "4"},
  {"gk.ActionSet", "on_adware", true, "4"},
  {"gk.ActionSet", "on_dialers", true, "4"},
  {"gk.ActionSet", "on_jokes", true, "4"},
  {"gk.ActionSet", "on_riskware", true, "4"},
  {"gk.ActionSet", "on_hacktools", true, "4"},
  {"gk.ActionSet", "cure_boot", true, "false"},
  {"zm.ScanOptions", "scan_timeout_ms", true, "3600000"},
  {"zm.ScanOptions", "cure", true, "false"},
  {"zm.ScanOptions", "heuristic_analysis", true, "true"},
  {"zm.ScanOptions", "packer_max_level", true, "8"},
  {"zm.ScanOptions", "archive_max_level", true, "8"},
  {"zm.ScanOptions", "mail_max_level", true, "8"},
  {"zm.ScanOptions", "container_max_level", true, "8"},
  {"zm.ScanOptions", "max_compression_ratio", true, "500"},
  {"kz.ScanReport", "cured", true, "false"},
  {"kz.ScanReport", "cured_by_deletion", true, "false"},
  {"kz.ScanReport", "boot", true, "false"},
  // Undeclared: zero, or the first value of the enumeration.
  {"kz.ScanReport", "error", false, "1"},
  {"kz.Error", "code", false, "0"},
  {"kz.VexadConfig", "log_level", false, "1"},
  {"kz.VexadConfig", "read_timeout", false, "0"},
  {"kz.Log", "type", false, "1"},
  {"kz.Log", "facility", false, "1"},
  {"kz.Log", "show_timestamp", false, "false"},
  {"kz.AppInfo", "app", false, "1"},
  {"kz.AppInfo", "exit_code", false, "0"},
  {"kz.Vexad2PelindMessage", "tag", false, "1"},
  {"kz.Pelind2VexadMessage", "tag", false, "1"},
  {"kz.Pelind2VexadMessage", "socket_path", false, ""},
  {"gk.ClientMessage", "tag", false, "1"},
  {"gk.ClientMessage", "origin", false, "1"},
  {"gk.ServerMessage", "tag", false, "1"},
  {"gk.ScanRequest", "origin", false, "1"},
  {"gk.ScanInfo", "state", false, "1"},
  {"gk.DirEntry", "type", false, "1"},
  {"zm.ClientMessage", "tag", false, "1"},
  {"zm.ServerMessage", "tag", false, "1"},
  {"zm.ServerMessage", "window_change", false, "0"},
  {"kz.FileOperation", "action", false, "1"},
  {"kz.FileThreat", "locked_by", false, "1"},
  {"kz.QEntryOperation", "action", false, "1"},
  {"kz.QEntry", "origin", false, "1"},
};

// Turns any field type used in the table into text, so rows of different types can share one
// string comparison. It must be given a singular field, since these reflection getters do not
// accept repeated ones.
std::string read_singular(const Message& m, const FieldDescriptor* f)
{
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
  case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, f));
  case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, f));
  case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, f));
  case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? "true" : "false";
  // GetEnumValue returns the plain number, which keeps the table free of enumeration names.
  case FieldDescriptor::CPPTYPE_ENUM: return std::to_string(r->GetEnumValue(m, f));
  case FieldDescriptor::CPPTYPE_STRING: return r->GetString(m, f);
  // No row expects "?", so a row for a type not handled above fails its comparison instead of
  // passing unnoticed.
  default: return "?";
  }
}

// Checks the listed fields first, then sweeps every field of every message in the other direction,
// so a default added to the schema without a row here fails as well.
TEST(SchemaParse, DeclaredDefaultsAndWhatUnsetFieldsRead)
{
  std::set<std::string> declared;
  for (const default_row_t& row : defaults_) {
    SCOPED_TRACE(std::string(row.type) + "." + row.field);
    std::unique_ptr<Message> m = new_message(row.type);
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->has_default_value(), row.declared);
    // Reading a default does not set the field: HasField stays false while the getter returns, for
    // example, 30000. Code that must tell "not sent" from "sent with the default value" has to ask
    // HasField.
    EXPECT_FALSE(m->GetReflection()->HasField(*m, f));
    EXPECT_EQ(read_singular(*m, f), row.reads);
    if (row.declared)
      declared.insert(f->full_name());
  }
  // Ties the number 1 in the table to the generated constant: a report without an error still
  // reads as this error, so callers need has_error() before they trust the value.
  EXPECT_EQ(kz::ScanReport().error(), kz::SE_PATH_NOT_ABSOLUTE);

  // No other field of any schema declares a default.
  const std::vector<const Descriptor*> messages = schema_test::all_messages();
  // Pins the number of messages the sweep visits. If all_messages() returned too few, the loop
  // below would pass without having looked at the rest.
  EXPECT_EQ(messages.size(), 46u);
  for (const Descriptor* d : messages)
    for (int i = 0; i < d->field_count(); ++i)
      EXPECT_EQ(d->field(i)->has_default_value(), declared.count(d->field(i)->full_name()) == 1)
        << d->field(i)->full_name();

  // An empty option record writes nothing, whatever its defaults.
  EXPECT_EQ(zm::ScanOptions().ByteSizeLong(), 0u);
  EXPECT_EQ(gk::ProxyOptions().ByteSizeLong(), 0u);
}

// Encodes a length the way protobuf does, seven bits per byte with the lowest group first. For 300
// the loop writes 0x2c | 0x80 = 0xac and leaves 300 >> 7 = 2, giving "ac 02".
std::string varint(std::size_t n)
{
  std::string out;
  // Bit 0x80 tells the reader that another byte follows. The loop ends once n is below 128, so the
  // last byte has that bit clear, and a length of 0 still yields one byte.
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  return out + static_cast<char>(n);
}

// A kz.ScanReport with `depth` reports nested below it through `item`.
std::string nested_reports(int depth)
{
  // The innermost report. Its object "a" is required, and so is that of each wrapper, otherwise
  // the parse would fail for incompleteness and say nothing about depth.
  std::string m = from_hex("0a 01 61");
  // Builds from the inside out, because a length prefix can only be written once the content is
  // complete. The first pass gives "0a 01 61 a2 01 03 0a 01 61". After 21 passes the text is 129
  // bytes long, so the next prefix takes two bytes, "81 01".
  for (int i = 0; i < depth; ++i)
    m = from_hex("0a 01 61 a2 01") + varint(m.size()) + m;
  return m;
}

// A kz.LexOption with `depth` messages nested below it, maps and options in turn.
std::string nested_options(int depth)
{
  // Level L holds a LexOption when L is even and a LexMap when it is odd.
  std::string m = depth % 2 == 0 ? from_hex("0a 01 6b") : std::string();
  // Wraps from the innermost level outwards to level 0, which is always an option. With depth 1 an
  // empty map is wrapped once, giving "0a 01 6b 1a 00"; with depth 2 the core is an option,
  // wrapped first as a map entry and then as the map of the outer option.
  for (int level = depth - 1; level >= 0; --level)
    m = (level % 2 == 0 ? from_hex("0a 01 6b 1a") : from_hex("0a")) + varint(m.size()) + m;
  return m;
}

// The runtime's default recursion limit is 100 messages below the outermost one. The test pins
// both sides of that edge, so 100 must parse and 101 must fail.
TEST(SchemaParse, AtMostOneHundredNestedLevels)
{
  struct depth_row_t {
    const char* type;
    std::string (*make)(int);
    int depth;
    bool parses;
  };
  // The second shape alternates between two message types, which shows that the limit counts
  // levels overall and not repetitions of one type.
  const std::vector<depth_row_t> rows = {
    {"kz.ScanReport", nested_reports, 1, true},
    {"kz.ScanReport", nested_reports, 100, true},
    {"kz.ScanReport", nested_reports, 101, false},
    {"kz.LexOption", nested_options, 1, true},
    {"kz.LexOption", nested_options, 100, true},
    {"kz.LexOption", nested_options, 101, false},
  };
  for (const depth_row_t& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " depth " + std::to_string(row.depth));
    std::unique_ptr<Message> m = new_message(row.type);
    EXPECT_EQ(m->ParseFromString(row.make(row.depth)), row.parses);
  }
  // A true result alone would not prove that the whole chain was kept, so this walks it. r points
  // into deepest, which has to outlive the loop; the innermost report has no item and ends it.
  kz::ScanReport deepest;
  ASSERT_TRUE(deepest.ParseFromString(nested_reports(100)));
  const kz::ScanReport* r = &deepest;
  int levels = 0;
  while (r->item_size() == 1) {
    r = &r->item(0);
    ++levels;
  }
  EXPECT_EQ(levels, 100);
}

// Paths and similar strings may hold bytes that are not valid UTF-8. They must come through
// parsing and serialising unchanged, and the runtime must not log a complaint about them.
TEST(SchemaParse, StringsCarryAnyBytesWithoutALogLine)
{
  struct bytes_row_t {
    const char* type;
    const char* hex;
  };
  // The output is compared with the input text itself, so each row must list its fields in the
  // order the serialiser writes them, in the spacing to_hex uses.
  const std::vector<bytes_row_t> rows = {
    {"kz.AnySocket", "0a 04 ff fe 2f 73"},
    {"kz.Error", "08 01 12 02 c3 28"},
    {"kz.Log", "08 01 1a 01 80 52 02 ed a0"},
    {"kz.Pelind2VexadMessage", "08 02 3a 02 ff 2f"},
    {"kz.LexValue", "0a 01 fe"},
    {"kz.VexadConfig", "1a 01 c0 82 19 06 0a 04 c2 3e 01 ff"},
  };
  // One capture spans all rows and the socket check after them, because the expected total is zero
  // lines.
  schema_test::log_capture_t capture;
  for (const bytes_row_t& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " [" + row.hex + "]");
    std::unique_ptr<Message> m = new_message(row.type);
    ASSERT_TRUE(m->ParseFromString(from_hex(row.hex)));
    std::string out;
    ASSERT_TRUE(m->SerializeToString(&out));
    EXPECT_EQ(to_hex(out), row.hex);
  }
  kz::AnySocket socket;
  // A hex escape takes in every hex digit that follows it. The slash is not one, so it ends \xfe
  // cleanly; a letter such as "a" in its place would become part of the escape.
  socket.set_local("\xff\xfe/s");
  std::string out;
  ASSERT_TRUE(socket.SerializeToString(&out));
  kz::AnySocket back;
  ASSERT_TRUE(back.ParseFromString(out));
  EXPECT_EQ(back.local(), "\xff\xfe/s");
  // front() on an empty list would be invalid, but the streamed part is evaluated only when the
  // expectation fails, and then there is at least one line.
  EXPECT_TRUE(schema_test::log_capture_t::lines().empty())
    << schema_test::log_capture_t::lines().front();
}

}  // namespace
