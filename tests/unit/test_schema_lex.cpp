// Display texts of enumeration values, read through the descriptors' `lex`
// option, against tables written out by hand.
#include "annotation.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

// One expected enumeration value. The number finds it in the descriptor; the name and the text are
// then compared with what is found there.
struct lex_value_t {
  // List each number once per enumeration. A repeated row would be found again and would also
  // raise the row count that is compared with the descriptor.
  int number;
  const char* name;
  const char* lex;  // nullptr: the value carries no text
};

// One enumeration with the complete set of its values, those without a text included.
struct lex_enum_t {
  // The full name as the descriptor pool expects it, joined with dots and without a leading one:
  // package, enclosing message if there is one, then the enumeration. kz.Log.LogType is thus the
  // LogType declared inside the message kz.Log.
  const char* name;
  // The order of rows is free because each is looked up by its number. The placeholders of
  // kz.ErrorCode, for instance, stand after 125 although they start at 90.
  std::vector<lex_value_t> values;
};

// Both tests read this table: the first compares every row, the second takes only the names of the
// enumerations. A value added to one of these enumerations in the schema needs a row here even if
// it has no text, because the number of values is compared too. Texts need not be unique:
// "Permission denied" belongs to both kz.ErrorCode and kz.ScanError. Value names must be, since
// protobuf places them in the scope around the enumeration; the SE_ names of kz.ScanError and
// kz.VirusType therefore share one scope and may not collide.
const std::vector<lex_enum_t> lex_tables_ = {
  {"kz.ErrorCode",
   {
     {0, "EC_OK", "Success"},
     {1, "EC_MONITOR_IPC_ERROR", "Error on monitor channel"},
     {2, "EC_ALREADY_IN_PROGRESS", "Operation is already in progress"},
     {3, "EC_IN_PENDING_STATE", "Operation is in pending state"},
     {4, "EC_INTERRUPTED_BY_USER", "Interrupted by user"},
     {5, "EC_CANCELED", "Operation canceled"},
     {6, "EC_LINK_DISCONNECTED", "Link disconnected"},
     {7, "EC_BAD_MESSAGE_SIZE", "Invalid IPC message size"},
     {8, "EC_BAD_MESSAGE_FORMAT", "Invalid IPC message format"},
     {9, "EC_NOT_READY", "Not ready"},
     {10, "EC_NOT_INSTALLED", "Component is not installed"},
     {11, "EC_UNEXPECTED_MESSAGE", "Unexpected IPC message"},
     {12, "EC_PROTOCOL_VIOLATION", "Protocol violation"},
     {13, "EC_UNKNOWN_STATE", "Subsystem state is unknown"},
     {20, "EC_NOT_ABSOLUTE_PATH", "Path must be absolute"},
     {21, "EC_NO_MEMORY", "Not enough memory"},
     {22, "EC_IO_ERROR", "IO error"},
     {23, "EC_NO_SUCH_ENTRY", "No such file or directory"},
     {24, "EC_PERMISSION_DENIED", "Permission denied"},
     {25, "EC_NOT_A_DIRECTORY", "Not a directory"},
     {26, "EC_DATA_CORRUPTED", "Data file corrupted"},
     {27, "EC_FILE_EXISTS", "File already exists"},
     {28, "EC_READ_ONLY_FS", "Read-only file system"},
     {29, "EC_NETWORK_ERROR", "Network error"},
     {30, "EC_NOT_A_DRIVE", "Not a drive"},
     {31, "EC_UNEXPECTED_EOF", "Unexpected EOF"},
     {32, "EC_FILE_WAS_CHANGED", "File was changed"},
     {33, "EC_NOT_A_REGULAR_FILE", "Not a regular file"},
     {34, "EC_NAME_ALREADY_IN_USE", "Name already in use"},
     {35, "EC_HOST_OFFLINE", "Host is offline"},
     {36, "EC_LIMIT_REACHED", "Resource limit reached"},
     {37, "EC_CROSS_DEVICE_LINK", "Mounting points are different"},
     {38, "EC_UNPACKING_ERROR", "Unpacking error"},
     {40, "EC_BASE_CORRUPTED", "Virus base corrupted"},
     {41, "EC_OLD_BASE_VERSION", "Non-supported virus database version"},
     {42, "EC_EMPTY_BASE", "Empty virus database"},
     {43, "EC_CAN_NOT_BE_CURED", "Object cannot be cured"},
     {44, "EC_INVALID_BASE_SET", "Non-supported virus database combination"},
     {45, "EC_SCAN_LIMIT_REACHED", "Scan limit reached"},
     {47, "EC_AUTH_FAILED", "Authentication failed"},
     {48, "EC_NOT_AUTHORIZED", "Authorization failed"},
     {49, "EC_INVALID_TOKEN", "Access token is invalid"},
     {60, "EC_INVALID_ARGUMENT", "Invalid argument"},
     {61, "EC_INVALID_OPERATION", "Invalid operation"},
     {62, "EC_ROOT_ONLY", "Superuser privileges required"},
     {63, "EC_STANDALONE_MODE_ONLY", "Not allowed in central protection mode"},
     {64, "EC_NON_SUPPORTED_OS", "Non-supported OS"},
     {65, "EC_NOT_IMPLEMENTED", "Feature not implemented"},
     {66, "EC_UNKNOWN_OPTION", "Unknown option"},
     {67, "EC_UNKNOWN_SECTION", "Unknown section"},
     {68, "EC_INVALID_OPTION_VALUE", "Invalid option value"},
     {69, "EC_INVALID_STATE", "Invalid state"},
     {70, "EC_NOT_LIST_OPTION", "Only one value allowed"},
     {71, "EC_INVALID_TAG", "Tag value is invalid"},
     {80, "EC_RECORD_NOT_FOUND", "Record not found"},
     {81, "EC_RECORD_BUSY", "Record is in process now"},
     {82, "EC_QUARANTINED_FILE", "File has already been quarantined"},
     {89, "EC_BACKUP_FAILED", "Cannot backup before update"},
     {91, "EC_BAD_LST_FILE", "Invalid LST file"},
     {92, "EC_BAD_LZMA_FILE", "Invalid compressed file"},
     {93, "EC_PROXY_AUTH_ERROR", "Proxy authentication error"},
     {94, "EC_NO_UPDATE_SERVERS", "No update servers available"},
     {97, "EC_NETWORK_TIMEDOUT", "Network operation timed out"},
     {98, "EC_BAD_CHECKSUM", "Invalid checksum"},
     {102, "EC_BAD_CONFIG", "Invalid configuration"},
     {104, "EC_BAD_EXECUTABLE", "Invalid executable file"},
     {105, "EC_NO_CORE_ENGINE", "Core engine is not available"},
     {106, "EC_NO_VIRUS_BASES", "No virus databases"},
     {107, "EC_APP_TERMINATED", "Process terminated by signal"},
     {108, "EC_APP_CRASHED", "Unexpected process termination"},
     {109, "EC_INCOMPATIBLE", "Incompatible software detected"},
     {113, "EC_NO_KERNEL_MODULE", "Kernel module is not available"},
     {120, "EC_NO_GURDEK", "Gurdek is not available"},
     {123, "EC_NO_ZOMRIT", "Zomrit is not available"},
     {125, "EC_UNEXPECTED_ERROR", "Unexpected error"},
     // Placeholders: valid numbers without a name or text of their own.
     {90, "EC_RESERVED_90", nullptr},
     {110, "EC_RESERVED_110", nullptr},
     {112, "EC_RESERVED_112", nullptr},
     {114, "EC_RESERVED_114", nullptr},
     {115, "EC_RESERVED_115", nullptr},
     {116, "EC_RESERVED_116", nullptr},
     {117, "EC_RESERVED_117", nullptr},
     {118, "EC_RESERVED_118", nullptr},
     {119, "EC_RESERVED_119", nullptr},
     {121, "EC_RESERVED_121", nullptr},
     {122, "EC_RESERVED_122", nullptr},
     {124, "EC_RESERVED_124", nullptr},
   }},
  {"kz.Application",
   {
     {1, "APP_PELIND", "PelinD"},
     {3, "APP_GURDEK", "Gurdek"},
     {6, "APP_ZOMRIT", "Zomrit"},
     {20, "APP_VEXAD", "VexaD"},
     // Placeholders: valid numbers without a name or text of their own.
     {2, "APP_RESERVED_2", nullptr},
     {4, "APP_RESERVED_4", nullptr},
     {5, "APP_RESERVED_5", nullptr},
     {7, "APP_RESERVED_7", nullptr},
     {8, "APP_RESERVED_8", nullptr},
     {21, "APP_RESERVED_21", nullptr},
     {40, "APP_RESERVED_40", nullptr},
     {41, "APP_RESERVED_41", nullptr},
     {42, "APP_RESERVED_42", nullptr},
     {43, "APP_RESERVED_43", nullptr},
     {50, "APP_RESERVED_50", nullptr},
     {51, "APP_RESERVED_51", nullptr},
     {52, "APP_RESERVED_52", nullptr},
     {60, "APP_RESERVED_60", nullptr},
     {99, "APP_RESERVED_99", nullptr},
     {100, "APP_RESERVED_100", nullptr},
     {102, "APP_RESERVED_102", nullptr},
     {103, "APP_RESERVED_103", nullptr},
     {200, "APP_RESERVED_200", nullptr},
     {201, "APP_RESERVED_201", nullptr},
     {202, "APP_RESERVED_202", nullptr},
     {203, "APP_RESERVED_203", nullptr},
     {300, "APP_RESERVED_300", nullptr},
     {400, "APP_RESERVED_400", nullptr},
   }},
  {"kz.ScanError",
   {
     {1, "SE_PATH_NOT_ABSOLUTE", "Path is not absolute"},
     {2, "SE_FILE_NOT_FOUND", "File not found"},
     {3, "SE_FILE_NOT_REGULAR", "Not a regular file"},
     {4, "SE_FILE_NOT_BLOCK_DEVICE", "Not a block device"},
     {5, "SE_NAME_TOO_LONG", "Path or filename is too long"},
     {6, "SE_NO_ACCESS", "Permission denied"},
     {7, "SE_READ_ERROR", "Read error"},
     {8, "SE_WRITE_ERROR", "Write error"},
     {9, "SE_FILE_TOO_LARGE", "File size too big"},
     {10, "SE_FILE_BUSY", "File is busy"},
     {20, "SE_UNPACKING_ERROR", "Unpacking error"},
     {21, "SE_PASSWORD_PROTECTED", "Password protected"},
     {22, "SE_ARCH_CRC_ERROR", "Archive CRC error"},
     {23, "SE_ARCH_INVALID_HEADER", "Invalid archive header"},
     {24, "SE_ARCH_NO_MEMORY", "Not enough memory to process archive"},
     {25, "SE_ARCH_INCOMPLETE", "Incomplete archive"},
     {26, "SE_CAN_NOT_BE_CURED", "Cannot be cured"},
     {30, "SE_PACKER_LEVEL_LIMIT", "Packer nesting level limit reached"},
     {31, "SE_ARCHIVE_LEVEL_LIMIT", "Archive nesting level limit reached"},
     {32, "SE_MAIL_LEVEL_LIMIT", "Mail nesting level limit reached"},
     {33, "SE_CONTAINER_LEVEL_LIMIT", "Container nesting level limit reached"},
     {34, "SE_COMPRESSION_LIMIT", "Compression ratio limit reached"},
     {35, "SE_REPORT_SIZE_LIMIT", "Report size limit reached"},
     {40, "SE_SCAN_TIMEOUT", "Scan timeout expired"},
     {41, "SE_ENGINE_CRASH", "Engine crash detected"},
     {42, "SE_ENGINE_HANGUP", "Engine hang-up detected"},
     {44, "SE_ENGINE_ERROR", "Engine internal error"},
     {46, "SE_MULTISCAN_TOO_LATE", "Cannot join multiscan"},
     {50, "SE_NON_SUPPORTED_DISK", "Non-supported disk"},
     {100, "SE_UNEXPECTED_ERROR", "Unexpected error"},
   }},
  {"kz.VirusType",
   {
     {1, "SE_KNOWN_VIRUS", "Known virus"},
     {2, "SE_VIRUS_MODIFICATION", "Virus modification"},
     {3, "SE_UNKNOWN_VIRUS", "Unknown virus"},
     {4, "SE_ADWARE", "Adware"},
     {5, "SE_DIALER", "Dialer"},
     {6, "SE_JOKE", "Joke program"},
     {7, "SE_RISKWARE", "Riskware"},
     {8, "SE_HACKTOOL", "Hacktool"},
   }},
  {"kz.FileAction",
   {
     {1, "FILE_ACTION_CURE", "Cure"},
     {2, "FILE_ACTION_QUARANTINE", "Quarantine"},
     {3, "FILE_ACTION_DELETE", "Delete"},
     {4, "FILE_ACTION_REPORT", "Report"},
     {5, "FILE_ACTION_IGNORE", "Ignore"},
   }},
  {"kz.QEntryAction",
   {
     {1, "QENTRY_ACTION_DELETE", "Delete"},
     {2, "QENTRY_ACTION_RESTORE", "Restore"},
     {3, "QENTRY_ACTION_RESCAN", "Rescan"},
     {4, "QENTRY_ACTION_CURE", "Cure"},
   }},
  {"kz.LogLevel",
   {
     {1, "LOG_LEVEL_DEBUG", "Debug"},
     {2, "LOG_LEVEL_INFO", "Info"},
     {3, "LOG_LEVEL_NOTICE", "Notice"},
     {4, "LOG_LEVEL_WARNING", "Warning"},
     {5, "LOG_LEVEL_ERROR", "Error"},
   }},
  {"kz.Log.LogType",
   {
     {1, "SYSLOG", "Syslog"},
     {2, "FILE", "File"},
     {3, "STDERR", "Stderr"},
     {4, "AUTO", "Auto"},
   }},
  {"kz.Log.LogFacility",
   {
     {1, "DAEMON", "Daemon"},
     {2, "USER", "User"},
     {3, "MAIL", "Mail"},
     {10, "LOCAL0", "Local0"},
     {11, "LOCAL1", "Local1"},
     {12, "LOCAL2", "Local2"},
     {13, "LOCAL3", "Local3"},
     {14, "LOCAL4", "Local4"},
     {15, "LOCAL5", "Local5"},
     {16, "LOCAL6", "Local6"},
     {17, "LOCAL7", "Local7"},
   }},
};

// Works in both directions: each row must be found in the descriptor, and the equal count leaves
// no room for a value that has no row.
TEST(SchemaLex, EveryValueCarriesExactlyItsText)
{
  for (const lex_enum_t& table : lex_tables_) {
    // The traces add the enumeration and the number to a failure message, which would otherwise
    // show only the line inside the loop.
    SCOPED_TRACE(table.name);
    // The generated pool knows the schemas linked into this program. A null result means that none
    // of them has an enumeration of this name.
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(table.name);
    // The pointer is used right below, so a missing enumeration ends the test here and the tables
    // after it are not compared.
    ASSERT_NE(e, nullptr);
    // Catches values that exist only in the schema. If kz.QEntryAction had a fifth value, its four
    // rows would all still match, but 5 would differ from 4. The descriptor counts in int, hence
    // the cast before comparing with a size.
    EXPECT_EQ(static_cast<std::size_t>(e->value_count()), table.values.size());
    for (const lex_value_t& row : table.values) {
      SCOPED_TRACE(row.number);
      // Found by number, not by position, so gaps in the numbering do not matter: kz.ErrorCode
      // goes from 13 straight to 20.
      const EnumValueDescriptor* v = e->FindValueByNumber(row.number);
      ASSERT_NE(v, nullptr);
      // From here on the checks are not fatal, so one run reports a wrong name and a wrong text of
      // the same value together.
      EXPECT_EQ(v->name(), row.name);
      // Tells a text that is not set from one that is set but empty; GetExtension gives an empty
      // string for both. For EC_RESERVED_90 the row holds nullptr, so the option must be absent.
      EXPECT_EQ(v->options().HasExtension(kz::lex), row.lex != nullptr);
      // An option that is not set reads as its default, the empty string. The null pointer of a
      // placeholder row is replaced by "" because a string cannot be compared with a null pointer.
      EXPECT_EQ(v->options().GetExtension(kz::lex), row.lex ? row.lex : "");
    }
  }
}

// The opposite case: enumerations whose values must carry no text at all. Both lists are kept by
// hand, so a new enumeration goes into lex_tables_ if its values have texts and into without_texts
// if not.
TEST(SchemaLex, NoOtherEnumerationCarriesTexts)
{
  // Only the names matter here; the set makes the check for a name in both lists a simple lookup.
  std::set<std::string> with_texts;
  for (const lex_enum_t& table : lex_tables_)
    with_texts.insert(table.name);
  // These are full names as in lex_tables_, from the packages kz, gk and zm. The schemas of all
  // three have to be linked into the test program for the lookups below to succeed.
  const std::vector<std::string> without_texts = {
    "kz.LexHint",
    "kz.ArchiveType",
    "kz.Vexad2PelindMessage.MessageTag",
    "kz.Pelind2VexadMessage.MessageTag",
    "gk.DirEntry.Type",
    "gk.ClientMessage.ClientMessageTag",
    "gk.ServerMessage.ServerMessageTag",
    "gk.ScanState",
    "zm.ClientMessage.ClientMessageTag",
    "zm.ServerMessage.ServerMessageTag",
  };
  for (const std::string& name : without_texts) {
    SCOPED_TRACE(name);
    // Keeps the two lists apart. A name in both would ask for texts in one test and forbid them in
    // the other.
    EXPECT_EQ(with_texts.count(name), 0u);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    // A name that was misspelt, or renamed in the schema, stops the test here instead of leading
    // to a null pointer in the loop.
    ASSERT_NE(e, nullptr);
    // This index is the position in the declaration, from 0 to value_count() - 1, not the number
    // of the value. Walking by position reaches every value without knowing the numbers, so no
    // table of rows is needed.
    for (int i = 0; i < e->value_count(); ++i) {
      // The name of the value is added to the message, since the trace names only the enumeration.
      EXPECT_FALSE(e->value(i)->options().HasExtension(kz::lex)) << e->value(i)->name();
      // Code that reads the text without asking first whether it is set gets an empty string for
      // these values.
      EXPECT_EQ(e->value(i)->options().GetExtension(kz::lex), "");
    }
  }
}

}  // namespace
