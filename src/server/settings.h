// Settings read from the environment at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest footer link accepted; it must fit the error page's tail piece.
constexpr size_t footer_link_max = 300;
// Longest timeout accepted, in seconds (a week).
constexpr unsigned timeout_seconds_max = 7 * 24 * 3600;

// Parses a decimal number of at most max without sign, blanks or other bytes.
bool parse_setting_number(const char* text, uint64_t max, uint64_t* out);
// A footer link that can stand inside an HTML attribute as it is.
bool footer_link_is_valid(const char* link);

// Reads SHELFD_PASSWORD, SHELFD_PORT, SHELFD_TIMEOUT_SECONDS and
// SHELFD_FOOTER_LINK into the configuration. On a missing password or a bad
// value writes a message into message and returns false.
bool load_settings(char* message, size_t size);
