// Byte-exact wire forms of the messages the daemon sends and reads, including
// field order and the width of varints, and their round trip.
#include "gurdek_client_ipc.pb.h"
#include "log.pb.h"
#include "pelind_vexad_ipc.pb.h"
#include "socket.pb.h"
#include "vexad_appstat.pb.h"
#include "vexad_config.pb.h"
#include "zomrit_client_ipc.pb.h"

#include "test_schema_util.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Message;
using schema_test::from_hex;
using schema_test::serialize_partial;
using schema_test::to_hex;

using builder_t = std::function<std::unique_ptr<Message>()>;

// Wraps a setter lambda in a callable that makes a new M, fills it and hands it out as a
// base-class pointer, so that one table can mix message types. The lambda is copied into the
// callable and runs at each call, not while the table is being set up, so a fill must not capture
// references to locals that are gone by then.
template <class M, class F>
builder_t build(F fill)
{
  return [fill]() {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// The parameters follow ascending field numbers, from 30 for the timeout to 36 for the ratio,
// while the setters run from last to first. The four levels are neighbouring uint32_t values, so
// the compiler cannot notice two swapped arguments.
void set_proxy_options_reversed(gk::ProxyOptions& o, uint32_t timeout, bool heuristic, uint32_t packer,
                                uint32_t archive, uint32_t mail, uint32_t container, uint32_t ratio)
{
  // Set in reverse order: the wire order must not depend on it.
  o.set_max_compression_ratio(ratio);
  o.set_container_max_level(container);
  o.set_mail_max_level(mail);
  o.set_archive_max_level(archive);
  o.set_packer_max_level(packer);
  o.set_heuristic_analysis(heuristic);
  o.set_scan_timeout_ms(timeout);
}

// Shared by the byte table and the field order test, so a field added here changes both
// expectations. The pid 777 is 6 * 128 + 9 and goes out low group first as 89 06.
gk::ClientMessage open_proxy_request()
{
  gk::ClientMessage m;
  set_proxy_options_reversed(*m.mutable_proxy_options(), 30000, true, 8, 8, 8, 8, 500);
  m.set_pid(777);
  m.set_origin(kz::APP_VEXAD);
  m.set_tag(gk::ClientMessage::OPEN_PROXY_REQUEST);
  return m;
}

// The origin pid 4242 is 33 * 128 + 18, which gives the two varint bytes 92 21 in the table.
zm::ClientMessage hello()
{
  zm::ClientMessage m;
  m.set_flow_control(true);
  m.set_origin_pid(4242);
  m.set_origin(kz::APP_VEXAD);
  m.set_tag(zm::ClientMessage::HELLO);
  return m;
}

// The four levels have different values, 4 to 7, so that two exchanged level fields would show up
// in the bytes.
zm::ClientMessage scan_request()
{
  zm::ClientMessage m;
  zm::ScanOptions* o = m.mutable_scan_options();
  o->set_max_compression_ratio(250);
  o->set_container_max_level(7);
  o->set_mail_max_level(6);
  o->set_archive_max_level(5);
  o->set_packer_max_level(4);
  // An explicit false is still written, as 18 00, because the field tracks presence. Without this
  // call field 3 would vanish from both the bytes and the expected field list.
  o->set_heuristic_analysis(false);
  o->set_scan_timeout_ms(60000);
  m.set_job_id(9);
  m.set_tag(zm::ClientMessage::SCAN_REQUEST);
  return m;
}

// The hex text is compared as a string with the output of to_hex(), so it needs lower-case digits,
// single spaces between bytes and none at either end.
struct wire_row_t {
  const char* name;
  builder_t make;
  const char* hex;
};

const std::vector<wire_row_t> wire_examples_ = {
  {"GET_CONFIG_REQUEST", build<kz::Vexad2PelindMessage>([](auto& m) {
     m.set_tag(kz::Vexad2PelindMessage::GET_CONFIG_REQUEST);
   }),
   "08 01"},
  {"GET_GURDEK_REQUEST uid 0", build<kz::Vexad2PelindMessage>([](auto& m) {
     m.set_tag(kz::Vexad2PelindMessage::GET_GURDEK_REQUEST);
     // Setting zero is not the same as leaving the field unset: it adds 10 00 to the bytes.
     m.set_uid(0);
   }),
   "08 02 10 00"},
  {"GET_ZOMRIT_REQUEST", build<kz::Vexad2PelindMessage>([](auto& m) {
     m.set_tag(kz::Vexad2PelindMessage::GET_ZOMRIT_REQUEST);
   }),
   "08 03"},
  {"MY_INFO_NOTIFICATION revision 7", build<kz::Vexad2PelindMessage>([](auto& m) {
     // The mutable accessor alone marks the submessage as present, which puts it on the wire with
     // length zero: 2a 00.
     m.mutable_info();
     m.set_config_revision(7);
     m.set_tag(kz::Vexad2PelindMessage::MY_INFO_NOTIFICATION);
   }),
   "08 05 18 07 2a 00"},
  {"MY_STAT_NOTIFICATION 3 1 0", build<kz::Vexad2PelindMessage>([](auto& m) {
     m.set_tag(kz::Vexad2PelindMessage::MY_STAT_NOTIFICATION);
     // Two levels of nesting give two length bytes: the three counters take 6 bytes, and with
     // their own 0a 06 header the statistics take 8.
     kz::VexadConnectionsStat* c = m.mutable_stat()->mutable_connections();
     c->set_out(0);
     c->set_in(1);
     c->set_base(3);
   }),
   "08 06 32 08 0a 06 08 03 10 01 18 00"},
  {"PROXY_SCAN_REQUEST serial 7 /a/b", build<gk::ClientMessage>([](auto& m) {
     m.set_path("/a/b");
     m.set_serial(7);
     m.set_tag(gk::ClientMessage::PROXY_SCAN_REQUEST);
   }),
   "08 2a 10 07 32 04 2f 61 2f 62"},
  {"OPEN_PROXY_REQUEST", build<gk::ClientMessage>([](auto& m) { m = open_proxy_request(); }),
   "08 28 f0 01 14 f8 01 89 06 c2 02 18"
   " f0 01 b0 ea 01 f8 01 01 80 02 08 88 02 08 90 02 08 98 02 08 a0 02 f4 03"},
  {"ProxyOptions set to their defaults", build<gk::ProxyOptions>([](auto& m) {
     // The archive level 0 is written as 88 02 00 and not dropped.
     set_proxy_options_reversed(m, 30000, true, 8, 0, 8, 8, 500);
   }),
   "f0 01 b0 ea 01 f8 01 01 80 02 08 88 02 00 90 02 08 98 02 08 a0 02 f4 03"},
  {"PROXY_SCAN_RESPONSE serial 7 /a/b", build<gk::ServerMessage>([](auto& m) {
     m.mutable_scan_report()->set_object("/a/b");
     m.set_serial(7);
     m.set_tag(gk::ServerMessage::PROXY_SCAN_RESPONSE);
   }),
   "08 29 10 07 5a 06 0a 04 2f 61 2f 62"},
  {"OPEN_PROXY_RESPONSE error 8", build<gk::ServerMessage>([](auto& m) {
     m.mutable_error()->set_code(kz::EC_BAD_MESSAGE_FORMAT);
     m.set_tag(gk::ServerMessage::OPEN_PROXY_RESPONSE);
   }),
   "08 28 a2 06 02 08 08"},
  {"HELLO", build<zm::ClientMessage>([](auto& m) { m = hello(); }), "08 01 10 14 18 92 21 38 01"},
  {"SCAN_REQUEST", build<zm::ClientMessage>([](auto& m) { m = scan_request(); }),
   "08 04 20 09 32 11 08 e0 d4 03 18 00 20 04 28 05 30 06 38 07 40 fa 01"},
  {"ADJUST_WINDOW -4096", build<zm::ServerMessage>([](auto& m) {
     // A negative value is sign-extended to 64 bits and takes ten varint bytes. A zigzag type
     // would send -4096 as 8191, in the two bytes ff 3f, so changing the field to one would break
     // this row.
     m.set_window_change(-4096);
     m.set_tag(zm::ServerMessage::ADJUST_WINDOW);
   }),
   "08 05 30 80 e0 ff ff ff ff ff ff ff 01"},
  {"64-bit connection counters", build<kz::VexadConnectionsStat>([](auto& m) {
     // The first value that needs more than 32 bits: four groups of seven zero bits, then 10 hex
     // shifted by 28. The cast comes before the shift because a plain int could not hold the
     // result.
     m.set_base(uint64_t(1) << 32);
     m.set_in(0);
     m.set_out(std::numeric_limits<uint64_t>::max());
   }),
   "08 80 80 80 80 10 10 00 18 ff ff ff ff ff ff ff ff ff 01"},
  {"statistics without out", build<kz::VexadAppStat>([](auto& m) {
     // Here out is left unset, so there is no 18 00 at the end, unlike in the row where it is set
     // to 0.
     m.mutable_connections()->set_base(3);
     m.mutable_connections()->set_in(1);
   }),
   "0a 04 08 03 10 01"},
  {"Log FILE with time stamps", build<kz::Log>([](auto& m) {
     m.set_show_timestamp(true);
     m.set_type(kz::Log::FILE);
   }),
   "08 02 a0 01 01"},
  {"endpoint section with read_timeout 0", build<kz::VexadEndpointConfig>([](auto& m) {
     // The tag is set first but comes last on the wire, because its key c2 3e stands for field
     // 1000 and read_timeout is field 2.
     m.set_tag("a");
     m.set_read_timeout(0);
   }),
   "10 00 c2 3e 01 61"},
  {"AnySocket with neither member", build<kz::AnySocket>([](auto&) {}), ""},
  {"ScanOptions with nothing set", build<zm::ScanOptions>([](auto&) {}), ""},
  {"VexadConfig with nothing set", build<kz::VexadConfig>([](auto&) {}), ""},
};

TEST(SchemaWire, WorkedExamplesAreByteExactAndReadBack)
{
  for (const wire_row_t& row : wire_examples_) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Message> built = row.make();
    // Partial serialising and parsing accept messages whose required fields are unset, which lets
    // a row fill in just the fields it is about.
    const std::string bytes = serialize_partial(*built);
    EXPECT_EQ(to_hex(bytes), row.hex);
    EXPECT_EQ(built->ByteSizeLong(), bytes.size());

    // New() on the built message gives an empty one of the same concrete type, which the loop
    // knows only through the base class.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
    // Equals() also compares presence, so a field that was set to its default and came back unset
    // would fail here.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*built, *parsed));
    EXPECT_EQ(to_hex(serialize_partial(*parsed)), row.hex);
  }
}

TEST(SchemaWire, ReadValuesOfReceivedExamples)
{
  zm::ServerMessage window;
  ASSERT_TRUE(window.ParseFromString(from_hex("08 05 30 80 e0 ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(window.window_change(), -4096);

  kz::VexadConnectionsStat counters;
  ASSERT_TRUE(counters.ParseFromString(from_hex("08 80 80 80 80 10 10 00 18 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(counters.base(), uint64_t(1) << 32);
  EXPECT_EQ(counters.in(), 0u);
  EXPECT_EQ(counters.out(), std::numeric_limits<uint64_t>::max());

  kz::Log log;
  // The bool arrives as varint 2; any nonzero value has to read as true.
  ASSERT_TRUE(log.ParseFromString(from_hex("08 03 a0 01 02")));
  EXPECT_TRUE(log.show_timestamp());

  kz::AnySocket socket;
  // The port bytes f0 a2 04 are 112 + 34 * 128 + 4 * 16384 = 70000. Parsing keeps a number above
  // 65535 as it is, so a range check is up to the code that uses the port.
  ASSERT_TRUE(socket.ParseFromString(from_hex("12 07 0a 01 31 10 f0 a2 04")));
  EXPECT_EQ(socket.ip().port(), 70000u);

  gk::ServerMessage scan;
  ASSERT_TRUE(scan.ParseFromString(from_hex("08 29 10 07 5a 06 0a 04 2f 61 2f 62")));
  EXPECT_EQ(scan.tag(), gk::ServerMessage::PROXY_SCAN_RESPONSE);
  EXPECT_EQ(scan.serial(), 7u);
  EXPECT_EQ(scan.scan_report().object(), "/a/b");
  EXPECT_FALSE(scan.has_error());

  gk::ServerMessage open;
  ASSERT_TRUE(open.ParseFromString(from_hex("08 28 a2 06 02 08 08")));
  EXPECT_EQ(open.tag(), gk::ServerMessage::OPEN_PROXY_RESPONSE);
  ASSERT_TRUE(open.has_error());
  EXPECT_EQ(open.error().code(), kz::EC_BAD_MESSAGE_FORMAT);
  EXPECT_FALSE(open.error().has_what());
}

// Field numbers of a serialised message, in wire order.
std::vector<int> wire_fields(const std::string& bytes)
{
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  std::vector<int> out;
  // ReadTag() gives 0 at the end of the input, which ends the loop. The low three bits of a tag
  // are the wire type, so f0 01, or 240, is field 30.
  while (uint32_t tag = in.ReadTag()) {
    out.push_back(static_cast<int>(tag >> 3));
    // The value has to be consumed, or the next ReadTag() would start inside it. A submessage is
    // skipped as a whole, so its inner fields are not listed. The -1 returned on failure equals no
    // expected list.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag))
      return {-1};
  }
  return out;
}

TEST(SchemaWire, FieldSetsAndOrderOfNetworkDataRequests)
{
  struct order_row_t {
    const char* name;
    std::string bytes;
    std::vector<int> fields;
  };
  // The options get a row of their own because wire_fields() does not descend into them. The lists
  // are compared element by element, so a wrong order or a repeated field fails as well as a
  // missing one.
  const std::vector<order_row_t> rows = {
    {"HELLO", serialize_partial(hello()), {1, 2, 3, 7}},
    {"SCAN_REQUEST", serialize_partial(scan_request()), {1, 4, 6}},
    {"SCAN_REQUEST options", serialize_partial(scan_request().scan_options()), {1, 3, 4, 5, 6, 7, 8}},
    {"OPEN_PROXY_REQUEST", serialize_partial(open_proxy_request()), {1, 30, 31, 40}},
  };
  for (const order_row_t& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wire_fields(row.bytes), row.fields);
  }
}

}  // namespace
