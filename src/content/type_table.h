// Content types and content encodings derived from a file name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/limits.h"

namespace shelfd {

struct type_entry {
    std::string_view ext;   // extension without the dot
    std::string_view type;  // content type (or encoding name)
};

// Both tables are sorted by ext in byte order.
extern const std::span<const type_entry> encoding_table;
extern const std::span<const type_entry> type_table;
// Extensions of type_table whose files come encoded: type holds the
// extension of the encoding in encoding_table (svgz: "gz").
extern const std::span<const type_entry> encoded_type_table;

// Size of the caller's buffer for resolve_content_type's encodings.
constexpr size_t encodings_buffer_size = short_text_size;

// True when every row's ext comes after the one before it in byte order.
template <size_t n>
constexpr bool rows_are_sorted(const type_entry (&rows)[n]) {
    for (size_t i = 1; i < n; i++)
        if (!(rows[i - 1].ext < rows[i].ext)) return false;
    return true;
}

// True when every ext holds only lower-case ASCII letters and digits.
template <size_t n>
constexpr bool extensions_are_lower_case(const type_entry (&rows)[n]) {
    for (const type_entry& row : rows)
        for (char c : row.ext)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The content type of a name, and where it came from.
struct resolved_type {
    const char* type;  // a format that may hold one "%s" for the charset; never null
    bool fallback;     // no extension decided it: the type of names no row knows
};

// Content type of name. encodings_out (encodings_buffer_size bytes) receives
// the comma-separated encodings in name order (an extension whose type comes
// encoded, such as svgz, adds its encoding first), or "". name is not
// modified.
resolved_type resolve_content_type(const char* name, char* encodings_out);

// Formats a type of resolve_content_type (no "%", or exactly one "%s") with
// charset in place of the "%s" into out (short_text_size bytes).
void format_content_type(const char* type, const char* charset, char* out);

}  // namespace shelfd
