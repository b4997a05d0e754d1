#pragma once
// The verdict a stand-in checking service gives to one object, read from test
// markers in the object's content. Both stand-ins share this syntax:
//
//   the standard 68-byte anti-virus test file (at the start, followed by
//   nothing but whitespace, 128 bytes at most)  -> SE_KNOWN_VIRUS "EICAR-Test-File"
//   VXTEST:VIRUS <type> <name>          a detection (type: kz::VirusType name or number)
//   VXTEST:SCANERROR <error>            the report's error (kz::ScanError name or number)
//   VXTEST:ITEM <object> <type> <name>  a nested report with one detection
//   VXTEST:ITEMERROR <object> <error>   a nested report with an error
//   VXTEST:FAIL <code>                  a response-level error (kz::ErrorCode name or
//                                       number): file checking answers with `error`, network
//                                       data with ALARM
//   VXTEST:NOREPORT                     a response with neither report nor error
//   VXTEST:NOANSWER                     no response at all
//
// Each marker stands at the start of a line; markers may be combined, in any
// order (detections and items keep their order of appearance).
#include <string>

#include "error.pb.h"
#include "scan_report.pb.h"

class vx_tool_markers_t {
public:
    enum answer_t { answer_report, answer_fail, answer_no_report, answer_none };

    answer_t answer = answer_report;
    kz::ErrorCode fail_code = kz::EC_OK;
    kz::ScanReport report;

    // Reads the markers of `content` for the object named `object`. False
    // (with the reason) for a marker that does not parse.
    bool read(const std::string& object, const std::string& content, std::string* why);

    // A kz::ErrorCode by name ("EC_NO_ZOMRIT") or decimal number; declared values only.
    static bool parse_error_code(const std::string& text, kz::ErrorCode& code);

    static const char* const test_virus_name;
};
