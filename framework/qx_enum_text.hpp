#pragma once
// Display texts of schema enumeration values: the value's `lex` option text,
// else its name, else (for an undeclared number) the number in decimal.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

std::string qx_enum_value_text(const google::protobuf::EnumValueDescriptor* value);

template <typename E>
std::string qx_enum_text(E value)
{
    const google::protobuf::EnumDescriptor* type = google::protobuf::GetEnumDescriptor<E>();
    const int number = static_cast<int>(value);
    if (type) {
        if (const google::protobuf::EnumValueDescriptor* v = type->FindValueByNumber(number))
            return qx_enum_value_text(v);
    }
    return std::to_string(number);
}

// The first value whose `lex` text (its name when it has none) equals `text`
// ignoring case; null when none does or `type` is null.
const google::protobuf::EnumValueDescriptor* qx_find_enum_value(
    const google::protobuf::EnumDescriptor* type, const std::string& text);
