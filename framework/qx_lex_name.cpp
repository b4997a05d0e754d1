/*
 * Compares, converts and checks option names one byte at a time. Comparison goes through
 * qx_lex_key(), so whatever the key drops, letter case and underscores, cannot tell two names
 * apart.
 */
#include "framework/qx_lex_name.hpp"

#include <cctype>

std::string qx_lex_key(const std::string& name)
{
    std::string key;
    key.reserve(name.size());
    for (char c : name) {
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char may hold.
        if (c != '_')
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

bool qx_lex_same_name(const std::string& a, const std::string& b)
{
    return qx_lex_key(a) == qx_lex_key(b);
}

std::string qx_lex_camel_name(const std::string& name)
{
    std::string camel;
    camel.reserve(name.size());
    bool upper_next = true;
    for (char c : name) {
        // This test precedes the one for '_', so a first or doubled underscore is copied: in a__b
        // the first '_' sets the flag and the second is kept, giving A_b. The result still has the
        // same key as the input.
        if (upper_next) {
            camel += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper_next = false;
        } else if (c == '_') {
            upper_next = true;
        } else {
            camel += c;
        }
    }
    return camel;
}

bool qx_lex_is_identifier(const std::string& name)
{
    if (name.empty())
        return false;
    // A digit may come first, and a name of underscores alone passes.
    for (char c : name) {
        if (c != '_' && !std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}
