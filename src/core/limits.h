// Sizes shared by several floors, each named once with its reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelfd {

// Bytes of one formatted header line, NUL included; a longer line is cut.
constexpr size_t header_line_size = 10000;
// Bytes for a name joined or derived from the request (an index file inside
// a directory, a custom error page): far above any real name on a card.
constexpr size_t joined_name_size = 10000;
// Bytes for a short formatted value: a content type with its charset, the
// comma-separated content encodings, a date.
constexpr size_t short_text_size = 500;
// Growth step of a text buffer: heads and answers grow in steps of this much
// beyond what they need (no doubling; a child holds one request).
constexpr uint32_t buffer_slack = 500;

}  // namespace shelfd
