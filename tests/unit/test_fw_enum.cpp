// Display texts of enumeration values and the reverse look-up.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "framework/qx_enum_text.hpp"
#include "pelind_vexad_ipc.pb.h"
#include "gurdek_client_ipc.pb.h"
#include "scan_report.pb.h"
#include "zomrit_client_ipc.pb.h"

namespace {

// Checks the conversion of enumeration values to display text and the search for a value by such
// text. A value with a text of its own shows that text, one without shows its declared name, and
// an undeclared number is printed in decimal. The search reverses this within one enumeration,
// ignoring case but matching the whole text. Each test walks a local table, with a trace naming
// the row that fails, and the last one builds its own enumeration at run time.
TEST(FwEnumText, DisplayTexts)
{
    // The texts are computed while the table is built. Numbers such as 9, 39 and -1 belong to no
    // declared value and come back as digits, while ADJUST_WINDOW has no display text and shows
    // its name.
    const struct {
        const char* name;
        // Owns its text, so the row does not depend on how long the result of the conversion
        // lives.
        std::string text;
        const char* expected;
    } rows[] = {
        { "Application 20", qx_enum_text(kz::APP_VEXAD), "VexaD" },
        { "Application 3", qx_enum_text(kz::APP_GURDEK), "Gurdek" },
        { "Application 6", qx_enum_text(kz::APP_ZOMRIT), "Zomrit" },
        { "Application 9", qx_enum_text(static_cast<kz::Application>(9)), "9" },
        { "ErrorCode 107", qx_enum_text(kz::EC_APP_TERMINATED), "Process terminated by signal" },
        { "ErrorCode 0", qx_enum_text(kz::EC_OK), "Success" },
        { "ErrorCode 39", qx_enum_text(static_cast<kz::ErrorCode>(39)), "39" },
        { "ErrorCode -1", qx_enum_text(static_cast<kz::ErrorCode>(-1)), "-1" },
        { "ErrorCode 12345", qx_enum_text(static_cast<kz::ErrorCode>(12345)), "12345" },
        { "zm server tag 5", qx_enum_text(zm::ServerMessage::ADJUST_WINDOW), "ADJUST_WINDOW" },
        { "zm server tag 5 by number", qx_enum_text(static_cast<zm::ServerMessage_ServerMessageTag>(5)),
          "ADJUST_WINDOW" },
        { "ArchiveType 1", qx_enum_text(kz::SE_ARCHIVE), "SE_ARCHIVE" },
        { "ScanError 0", qx_enum_text(static_cast<kz::ScanError>(0)), "0" },
        { "ScanError 6", qx_enum_text(kz::SE_NO_ACCESS), "Permission denied" },
        { "ScanError 42", qx_enum_text(kz::SE_ENGINE_HANGUP), "Engine hang-up detected" },
        { "LexHint 2", qx_enum_text(kz::MAPS), "MAPS" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.text);
    }
}

TEST(FwEnumText, ValueText)
{
    // The same rule, starting from a value's descriptor instead of the enumeration constant.
    EXPECT_EQ("Process terminated by signal",
              qx_enum_value_text(kz::ErrorCode_descriptor()->FindValueByNumber(kz::EC_APP_TERMINATED)));
    EXPECT_EQ("SE_MAIL", qx_enum_value_text(kz::ArchiveType_descriptor()->FindValueByNumber(kz::SE_MAIL)));
    EXPECT_EQ("Unexpected error",
              qx_enum_value_text(kz::ErrorCode_descriptor()->FindValueByNumber(kz::EC_UNEXPECTED_ERROR)));
}

TEST(FwEnumText, FindValue)
{
    // A value that has a display text is not found by its name: EC_PERMISSION_DENIED gives null,
    // while se_mail matches because SE_MAIL has only its name. The same words give different
    // values in ErrorCode and ScanError, as the search stays inside the given type. A missing
    // letter or a trailing space is no match.
    const struct {
        const google::protobuf::EnumDescriptor* type;
        const char* text;
        const char* expected; // the value's name, or null
    } rows[] = {
        { kz::ErrorCode_descriptor(), "permission DENIED", "EC_PERMISSION_DENIED" },
        { kz::ErrorCode_descriptor(), "Permission denied", "EC_PERMISSION_DENIED" },
        { kz::ErrorCode_descriptor(), "EC_PERMISSION_DENIED", nullptr },
        { kz::ErrorCode_descriptor(), "Permission denie", nullptr },
        { kz::ErrorCode_descriptor(), "Permission denied ", nullptr },
        { kz::ErrorCode_descriptor(), "SUCCESS", "EC_OK" },
        { kz::ErrorCode_descriptor(), "", nullptr },
        { kz::ScanError_descriptor(), "permission denied", "SE_NO_ACCESS" },
        { kz::ArchiveType_descriptor(), "se_mail", "SE_MAIL" },
        { kz::ArchiveType_descriptor(), "Mail", nullptr },
        { kz::Application_descriptor(), "vexad", "APP_VEXAD" },
        { nullptr, "anything", nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // The last row passes a null type, which must give null and not be dereferenced.
        const google::protobuf::EnumValueDescriptor* value = qx_find_enum_value(row.type, row.text);
        if (row.expected) {
            // Stops the test here, since the next line reads through the pointer.
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(row.expected, value->name());
        } else {
            EXPECT_EQ(nullptr, value);
        }
    }
}

// No schema value has an empty `lex` text, so build an enumeration that has
// one: the forward rule returns the empty text, the reverse rule the name.
TEST(FwEnumText, EmptyLexText)
{
    google::protobuf::FileDescriptorProto file;
    file.set_name("vx_test_empty_lex.proto");
    file.set_package("vxtest");
    // This pointer and those to its values point into the file description, which owns them.
    google::protobuf::EnumDescriptorProto* type = file.add_enum_type();
    type->set_name("Quiet");
    google::protobuf::EnumValueDescriptorProto* silent = type->add_value();
    silent->set_name("QUIET_SILENT");
    // The description names no syntax and so counts as proto2, where the first value need not be
    // zero.
    silent->set_number(1);
    // Setting the option to an empty text still marks it as present, which differs from leaving it
    // out.
    silent->mutable_options()->SetExtension(kz::lex, "");
    google::protobuf::EnumValueDescriptorProto* loud = type->add_value();
    loud->set_name("QUIET_LOUD");
    loud->set_number(2);
    loud->mutable_options()->SetExtension(kz::lex, "Loud");

    // Owns the descriptors built from the description, so it has to live as long as they are used.
    google::protobuf::DescriptorPool pool;
    const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
    ASSERT_NE(nullptr, built);
    const google::protobuf::EnumDescriptor* quiet = built->enum_type(0);
    // Makes sure the empty option survived the build as present; otherwise the checks below would
    // only repeat the case of a value without a text.
    ASSERT_TRUE(quiet->value(0)->options().HasExtension(kz::lex));
    EXPECT_EQ("", qx_enum_value_text(quiet->value(0)));
    EXPECT_EQ("Loud", qx_enum_value_text(quiet->value(1)));
    EXPECT_EQ(quiet->value(0), qx_find_enum_value(quiet, "quiet_silent"));
    // An empty search text finds nothing, even though one value displays as empty.
    EXPECT_EQ(nullptr, qx_find_enum_value(quiet, ""));
    // The neighbour with a real text still follows the usual rule and ignores case.
    EXPECT_EQ(quiet->value(1), qx_find_enum_value(quiet, "LOUD"));
}

} // namespace
