#pragma once
// Text from outside (a path, an object name) as a log line shows it: every
// control character (below 0x20, and 0x7f) as \xHH, so that a name cannot
// end the line or start a forged one. With `escape_quotes`, '&' is also
// written before each '"' and '&', as quoted paths show them.
#include <string>

std::string qx_log_text(const std::string& text, bool escape_quotes = false);
