/*
 * Builds an escaped copy of a string, one byte at a time.
 */
#include "framework/qx_log_text.hpp"

std::string qx_log_text(const std::string& text, bool escape_quotes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Bytes from 0x80 up would be negative in a signed char; unsigned, they pass the test and
        // UTF-8 stays intact.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
            continue;
        }
        if (escape_quotes && (c == '"' || c == '&'))
            out += '&';
        out += c;
    }
    return out;
}
