// The configuration store, as one table: each row applies a configuration
// (protobuf text format) and checks what the store answers.
#include <sys/un.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "daemon/vx_config.hpp"

#include "scan_report.pb.h"
#include "vexad_config.pb.h"

namespace {

typedef std::vector<vx_config_t::local_endpoint_t> local_list_t;
typedef std::vector<vx_config_t::tcp_endpoint_t> tcp_list_t;

// Entry k belongs to switch_names[k]; the rows built per switch use one index for both arrays, so
// the two orders must stay the same.
const std::vector<kz::VirusType> switchable = {kz::SE_UNKNOWN_VIRUS, kz::SE_ADWARE, kz::SE_DIALER,
                                               kz::SE_JOKE, kz::SE_RISKWARE, kz::SE_HACKTOOL};
const char* const switch_names[] = {"detect_suspicious", "detect_adware", "detect_dialers",
                                    "detect_jokes", "detect_riskware", "detect_hacktools"};

// The nine settings with a global value that a section may override.
std::vector<uint32_t> settings(const vx_config_t& c, const std::string& tag)
{
    // The order matches globals and global_values. The one boolean becomes 1 or 0, so a single
    // vector comparison covers all nine settings.
    return {c.read_timeout(tag), c.stream_max_length(tag), c.scan_timeout(tag),
            c.heuristic_analysis(tag) ? 1u : 0u, c.packer_max_level(tag), c.archive_max_level(tag),
            c.mail_max_level(tag), c.container_max_level(tag), c.max_compression_ratio(tag)};
}

// The numbers differ from each other, so a getter that reads the wrong field is noticed;
// heuristic_analysis stands in fifth-from-last-but-one order as the 1 in global_values. The
// trailing space lets a row append more text.
const char globals[] =
    "read_timeout: 11 stream_max_length: 12 scan_timeout: 13 heuristic_analysis: true "
    "packer_max_level: 15 archive_max_level: 16 mail_max_level: 17 container_max_level: 18 "
    "max_compression_ratio: 19 ";
const std::vector<uint32_t> global_values = {11, 12, 13, 1, 15, 16, 17, 18, 19};
// Each zero is written out, which makes the field present in the parsed message; leaving it out
// would make it unset instead.
const char zeros[] =
    "read_timeout: 0 stream_max_length: 0 scan_timeout: 0 heuristic_analysis: false "
    "packer_max_level: 0 archive_max_level: 0 mail_max_level: 0 container_max_level: 0 "
    "max_compression_ratio: 0 ";

std::string local_item(const std::string& tag, const std::string& path, const std::string& more = "")
{
    // `more` lands inside the item, beside the socket, so it holds settings of that section. Tag
    // and path are not escaped, so an escape sequence in them is read by the text format parser.
    return "item { tag: \"" + tag + "\" vexad_socket { local: \"" + path + "\" } " + more + "} ";
}

std::string ip_item(const std::string& tag, const std::string& address, uint32_t port)
{
    // The port is a plain uint32_t and is not checked here, so a row can ask for 70000, which no
    // TCP port can hold.
    return "item { tag: \"" + tag + "\" vexad_socket { ip { address: \"" + address + "\" port: "
           + std::to_string(port) + " } } } ";
}

std::string path_of(std::size_t n)
{
    // The result is exactly n characters long, as "/tmp/" takes five: path_of(8) is "/tmp/ppp". n
    // must be at least 5, or the unsigned subtraction wraps round to a huge count.
    return "/tmp/" + std::string(n - 5, 'p');
}

struct row_t {
    const char* name;
    std::string config;
    // A std::function rather than a plain function pointer, because some checks capture a value
    // such as k or longest.
    std::function<void(const vx_config_t&)> check;
};

std::vector<row_t> rows()
{
    std::vector<row_t> r;
    r.push_back({"an empty configuration replaces the previous one", "", [](const vx_config_t& c) {
        EXPECT_TRUE(c.tags().empty());
        // The table test has already stored the values 11 to 19, so nine zeros prove that the old
        // global settings went away along with the old sections.
        EXPECT_EQ(settings(c, "any"), std::vector<uint32_t>(9, 0));
        EXPECT_TRUE(c.detects("any", kz::SE_ADWARE));
    }});
    // The tag is kept in lower case without its underscore: "Local_Socket" becomes "localsocket".
    r.push_back({"key form of tags",
                 std::string(globals) + "endpoint { " + local_item("Local_Socket", "/tmp/a", "read_timeout: 7 ") + "}",
                 [](const vx_config_t& c) {
        EXPECT_EQ(c.tags(), std::set<std::string>{"localsocket"});
        EXPECT_EQ(c.read_timeout("localsocket"), 7u);
        // Lookups take the key form unchanged.
        EXPECT_EQ(c.read_timeout("Local_Socket"), 11u);
        local_list_t out;
        c.local_endpoints("Local_Socket", out);
        EXPECT_TRUE(out.empty());
    }});
    // "Tag_A" and "taga" share the key "taga". The second item's timeout 2 and path win, but
    // detection needs the switch in both items: the first lacks detect_jokes and the second lacks
    // detect_adware, so both types end up off.
    r.push_back({"later duplicate replaces, switches off in either stay off",
                 "endpoint { " + local_item("Tag_A", "/tmp/first", "read_timeout: 1 detect_adware: true ")
                     + local_item("taga", "/tmp/second", "read_timeout: 2 detect_jokes: true ") + "}",
                 [](const vx_config_t& c) {
        EXPECT_EQ(c.tags(), std::set<std::string>{"taga"});
        EXPECT_EQ(c.read_timeout("taga"), 2u);
        local_list_t out;
        c.local_endpoints("taga", out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].path(), "/tmp/second");
        EXPECT_FALSE(c.detects("taga", kz::SE_ADWARE));
        EXPECT_FALSE(c.detects("taga", kz::SE_JOKE));
    }});
    r.push_back({"no switch set: types 3 to 8 off, 1 and 2 on; global switches not read",
                 "detect_suspicious: true detect_adware: true detect_dialers: true detect_jokes: true "
                 "detect_riskware: true detect_hacktools: true endpoint { " + local_item("e", "/tmp/e") + "}",
                 [](const vx_config_t& c) {
        for (kz::VirusType t : switchable)
            EXPECT_FALSE(c.detects("e", t)) << t;
        EXPECT_TRUE(c.detects("e", kz::SE_KNOWN_VIRUS));
        EXPECT_TRUE(c.detects("e", kz::SE_VIRUS_MODIFICATION));
        // A tag without a section is the opposite case: each switchable type is detected.
        for (kz::VirusType t : switchable)
            EXPECT_TRUE(c.detects("unknown", t)) << t;
    }});
    for (std::size_t k = 0; k < switchable.size(); ++k) {
        r.push_back({switch_names[k],
                     "endpoint { " + local_item("e", "/tmp/e", std::string(switch_names[k]) + ": true ")
                         + "}",
                     [k](const vx_config_t& c) {
            // Exactly one type may be on. With k = 1, detect_adware is set, so SE_ADWARE must be
            // detected and the other five must not. k is captured by value because the check runs
            // after this loop has ended.
            for (std::size_t j = 0; j < switchable.size(); ++j)
                EXPECT_EQ(c.detects("e", switchable[j]), j == k) << switch_names[j];
            EXPECT_TRUE(c.detects("e", kz::SE_KNOWN_VIRUS));
        }});
    }
    // The section "zero" must answer its own zeros although the globals are 11 to 19, while
    // "unset" and a tag with no section both fall back to the globals.
    r.push_back({"has-bit fallback: a section's 0 is a value",
                 std::string(globals) + "endpoint { " + local_item("zero", "/tmp/z", zeros)
                     + local_item("unset", "/tmp/u") + "}",
                 [](const vx_config_t& c) {
        EXPECT_EQ(settings(c, "zero"), std::vector<uint32_t>(9, 0));
        EXPECT_EQ(settings(c, "unset"), global_values);
        EXPECT_EQ(settings(c, "elsewhere"), global_values);
    }});
    r.push_back({"section without socket skipped",
                 std::string(globals) + "endpoint { item { tag: \"nosock\" read_timeout: 5 } }",
                 [](const vx_config_t& c) {
        // Without a vexad_socket the whole item is dropped, so its read_timeout of 5 is lost too
        // and the global 11 is answered.
        EXPECT_TRUE(c.tags().empty());
        EXPECT_EQ(c.read_timeout("nosock"), 11u);
        EXPECT_TRUE(c.detects("nosock", kz::SE_ADWARE));
    }});
    // One byte of sun_path is kept for the terminating NUL; on Linux the array has 108 bytes,
    // which gives 107.
    const std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
    r.push_back({"longest local path accepted, one more throws",
                 "endpoint { " + local_item("ok", path_of(longest)) + local_item("long", path_of(longest + 1)) + "}",
                 [longest](const vx_config_t& c) {
        EXPECT_EQ(vx_config_t::max_local_path, longest);
        local_list_t out;
        c.local_endpoints("ok", out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].path(), path_of(longest));
        try {
            // The over-long path got through set() and throws only when its endpoint is asked for,
            // so one bad section does not stop "ok" from being used.
            c.local_endpoints("long", out);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(e.code() == boost::system::errc::filename_too_long) << e.code();
        }
        // The failed call added nothing and left the earlier entry in place.
        EXPECT_EQ(out.size(), 1u);
    }});
    // The doubled backslash puts \000 into the text, which the text format parser turns into a
    // real NUL byte inside the path.
    r.push_back({"an empty local path or one holding a NUL is invalid",
                 "endpoint { " + local_item("empty", "") + local_item("nul", "/tmp/a\\000b") + "}",
                 [](const vx_config_t& c) {
        // Both tags are listed, since the paths are checked at lookup and not in set().
        EXPECT_EQ(c.tags(), (std::set<std::string>{"empty", "nul"}));
        for (const char* tag : {"empty", "nul"}) {
            local_list_t out;
            try {
                c.local_endpoints(tag, out);
                ADD_FAILURE() << tag << ": no exception";
            } catch (const boost::system::system_error& e) {
                EXPECT_TRUE(e.code() == boost::system::errc::invalid_argument) << tag;
            }
            EXPECT_TRUE(out.empty()) << tag;
        }
    }});
    r.push_back({"addresses and ports",
                 "endpoint { " + ip_item("v6", "::1", 3310) + ip_item("v4", "127.0.0.1", 65535)
                     + ip_item("name", "localhost", 3310) + ip_item("big", "127.0.0.1", 70000)
                     + local_item("local", "/tmp/l") + "}",
                 [](const vx_config_t& c) {
        tcp_list_t out;
        c.tcp_endpoints("v6", out);
        c.tcp_endpoints("v4", out);
        c.tcp_endpoints("local", out);
        // The calls append to the same vector: "v6" and "v4" add one entry each, and "local" adds
        // none because its socket is not an IP one.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(out[0].address().is_v6());
        EXPECT_EQ(out[0].address().to_string(), "::1");
        EXPECT_EQ(out[0].port(), 3310);
        EXPECT_TRUE(out[1].address().is_v4());
        EXPECT_EQ(out[1].port(), 65535);
        local_list_t locals;
        c.local_endpoints("v4", locals);
        EXPECT_TRUE(locals.empty());
        // "localhost" is a name and not a numeric address, and 70000 is above 65535; both give the
        // same error.
        for (const char* tag : {"name", "big"}) {
            try {
                c.tcp_endpoints(tag, out);
                ADD_FAILURE() << tag << ": no exception";
            } catch (const boost::system::system_error& e) {
                EXPECT_TRUE(e.code() == boost::system::errc::invalid_argument) << tag;
            }
        }
        EXPECT_EQ(out.size(), 2u);
    }});
    return r;
}

TEST(DaemonConfig, Table)
{
    for (const row_t& row : rows()) {
        SCOPED_TRACE(row.name);
        kz::VexadConfig config;
        // ASSERT_TRUE leaves the test function, so a row that does not parse also ends the rows
        // after it.
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.config, &config));
        vx_config_t store;
        // A previous content must not survive a set().
        kz::VexadConfig previous;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
            std::string(globals) + "endpoint { " + local_item("old", "/tmp/old") + "}", &previous));
        store.set(previous);
        store.set(config);
        // Checked for each row, including those whose own check never looks at the tags.
        EXPECT_EQ(store.tags().count("old"), 0u);
        row.check(store);
    }
}

} // namespace
