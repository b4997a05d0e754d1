#pragma once
// Option names: two names are the same when they differ only in letter case
// and in underscores, so max_file_size and MaxFileSize name one option.
#include <string>

// Lower case with every '_' removed: Max_File_Size gives maxfilesize.
std::string qx_lex_key(const std::string& name);
bool qx_lex_same_name(const std::string& a, const std::string& b);
// Capitalised words: max_file_size gives MaxFileSize, a__b gives A_b.
std::string qx_lex_camel_name(const std::string& name);
// Not empty, and only letters, digits and '_'.
bool qx_lex_is_identifier(const std::string& name);
