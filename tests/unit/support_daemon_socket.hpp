#pragma once
// Helpers for tests that play the configuration daemon's end of a socket
// pair by hand.
#include <string>

// Every byte that can be read from fd without waiting.
std::string vx_test_read_ready(int fd);
