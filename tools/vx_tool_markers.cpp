/*
 * Decides a scan answer from the content itself. read() first resets the object's result fields,
 * then looks for the antivirus test text, and otherwise applies lines that begin with the marker
 * in the order they appear. Helpers resolve enum texts through the protobuf descriptors and fill
 * in the report. A bad marker stops the reading, with the effects of earlier ones still in place.
 */
#include "tools/vx_tool_markers.hpp"

#include <cstdlib>
#include <sstream>

#include <google/protobuf/descriptor.h>

const char* const vx_tool_markers_t::test_virus_name = "EICAR-Test-File";

namespace {

// Kept in two halves so that the source file itself is not the test file.
const std::string& test_file_text()
{
    static const std::string text = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                                    "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

bool is_test_file(const std::string& content)
{
    const std::string& text = test_file_text();
    // Content shorter than the text fails the comparison. The text has 68 characters, so at most
    // 60 more may follow, and the loop below admits nothing but blanks, tabs, line ends and the
    // 0x1a byte.
    if (content.size() > 128 || content.compare(0, text.size(), text) != 0)
        return false;
    for (size_t i = text.size(); i < content.size(); ++i) {
        char c = content[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\x1a')
            return false;
    }
    return true;
}

// A value of `type` by name or decimal number; only declared values.
bool parse_enum(const google::protobuf::EnumDescriptor* type, const std::string& text, int& number)
{
    const google::protobuf::EnumValueDescriptor* value = type->FindValueByName(text);
    // Tried after the name lookup. The character check keeps atoi() from taking the 12 out of
    // "12x".
    if (!value && !text.empty() && text.find_first_not_of("-0123456789") == std::string::npos)
        value = type->FindValueByNumber(std::atoi(text.c_str()));
    if (!value)
        return false;
    number = value->number();
    return true;
}

bool add_virus(kz::ScanReport& report, const std::string& type_text, const std::string& name)
{
    int type = 0;
    // Tested before anything is added, so a failure leaves the report unchanged.
    if (name.empty() || !parse_enum(kz::VirusType_descriptor(), type_text, type))
        return false;
    kz::Virus* virus = report.add_virus();
    virus->set_type(static_cast<kz::VirusType>(type));
    virus->set_name(name);
    return true;
}

bool set_error(kz::ScanReport& report, const std::string& text)
{
    int error = 0;
    if (!parse_enum(kz::ScanError_descriptor(), text, error))
        return false;
    report.set_error(static_cast<kz::ScanError>(error));
    return true;
}

} // namespace

bool vx_tool_markers_t::parse_error_code(const std::string& text, kz::ErrorCode& code)
{
    int number = 0;
    if (!parse_enum(kz::ErrorCode_descriptor(), text, number))
        return false;
    code = static_cast<kz::ErrorCode>(number);
    return true;
}

bool vx_tool_markers_t::read(const std::string& object, const std::string& content, std::string* why)
{
    answer = answer_report;
    fail_code = kz::EC_OK;
    report.Clear();
    report.set_object(object);
    // The test text settles the result; markers are not looked for.
    if (is_test_file(content)) {
        add_virus(report, "SE_KNOWN_VIRUS", test_virus_name);
        return true;
    }
    static const std::string marker = "VXTEST:";
    for (size_t at = content.find(marker); at != std::string::npos; at = content.find(marker, at + 1)) {
        // Counts only at the start of a line, so the marker text in the middle of a line is passed
        // over.
        if (at > 0 && content[at - 1] != '\n')
            continue;
        size_t end = content.find('\n', at);
        // Takes the rest of the line after the marker. For "VXTEST:NOREPORT" and a newline at 15,
        // the length is 15 - 0 - 7 = 8. Absent words stay empty and are refused where a value is
        // needed.
        std::istringstream line(content.substr(at + marker.size(),
                                               end == std::string::npos ? std::string::npos
                                                                        : end - at - marker.size()));
        std::string word, a, b, c;
        line >> word >> a >> b >> c;
        bool ok = true;
        if (word == "VIRUS") {
            ok = add_virus(report, a, b);
        } else if (word == "SCANERROR") {
            ok = set_error(report, a);
        } else if (word == "ITEM" || word == "ITEMERROR") {
            // Built apart and copied in only when complete, so a bad marker leaves no half-filled
            // item.
            kz::ScanReport item;
            item.set_object(a);
            ok = !a.empty() && (word == "ITEM" ? add_virus(item, b, c) : set_error(item, b));
            if (ok)
                *report.add_item() = item;
        } else if (word == "FAIL") {
            ok = parse_error_code(a, fail_code);
            // FAIL, NOREPORT and NOANSWER each overwrite answer, so the last one wins, while
            // viruses and items add up.
            answer = answer_fail;
        } else if (word == "NOREPORT") {
            answer = answer_no_report;
        } else if (word == "NOANSWER") {
            answer = answer_none;
        } else {
            ok = false;
        }
        if (!ok) {
            if (why)
                *why = "bad marker: " + content.substr(at, end == std::string::npos ? end : end - at);
            return false;
        }
    }
    return true;
}
