/*
 * Translates between schema enumeration values and their display texts, reading the `lex` option
 * before the name in both directions. It works from descriptors alone, and the reverse search
 * compares texts without regard to case.
 */
#include "framework/qx_enum_text.hpp"

#include <locale>

#include "annotation.pb.h"

std::string qx_enum_value_text(const google::protobuf::EnumValueDescriptor* value)
{
    const google::protobuf::EnumValueOptions& options = value->options();
    // Presence decides here, not content: an option set to the empty text gives an empty result.
    if (options.HasExtension(kz::lex))
        return options.GetExtension(kz::lex);
    return value->name();
}

namespace {

// Works byte by byte after a length check, so texts of different length are unequal whatever their
// letters. The locale is the global one at the time of the call.
bool same_text_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    const std::locale locale;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
            return false;
    }
    return true;
}

} // namespace

const google::protobuf::EnumValueDescriptor* qx_find_enum_value(
    const google::protobuf::EnumDescriptor* type, const std::string& text)
{
    if (!type)
        return nullptr;
    for (int i = 0; i < type->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* value = type->value(i);
        // Unlike the forward rule, an empty `lex` text falls back to the name.
        const std::string& lex = value->options().GetExtension(kz::lex);
        if (same_text_ignoring_case(lex.empty() ? value->name() : lex, text))
            return value;
    }
    return nullptr;
}
