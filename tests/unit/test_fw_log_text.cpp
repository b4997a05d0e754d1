/*
 * Compares qx_log_text with a table of results: control characters become a hexadecimal escape,
 * bytes from 0x80 up pass unchanged, and a quote or an ampersand gets an ampersand in front only
 * when escape_quotes is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/qx_log_text.hpp"

namespace {

struct row_t {
    std::string text;
    bool escape_quotes;
    std::string logged;
};

TEST(LogText, ControlCharactersAreWrittenAsHexAndQuotesOnlyWhenAsked)
{
    // The text with a NUL inside is built with its length, 7, since a plain literal would end at
    // the NUL.
    const row_t rows[] = {
        {"plain name: with blanks", false, "plain name: with blanks"},
        {"a\nError: forged", false, "a\\x0aError: forged"},
        {std::string("nul\0cr\r", 7), false, "nul\\x00cr\\x0d"},
        {"\x1f\x7f\x80\xff", false, "\\x1f\\x7f\x80\xff"},
        {"say \"hi\" & go", false, "say \"hi\" & go"},
        {"say \"hi\" & go", true, "say &\"hi&\" && go"},
        {"\"\n&", true, "&\"\\x0a&&"},
        {"back\\slash", true, "back\\slash"},
    };
    for (const row_t& row : rows)
        EXPECT_EQ(qx_log_text(row.text, row.escape_quotes), row.logged) << row.text;
}

} // namespace
