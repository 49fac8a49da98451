// Content type and content encodings of a file name, looked up in the tables
// of type_table_data.cpp (sorted by extension at compile time).
#include "content/type_table.h"

#include <cstddef>
#include <cstring>

#include "core/line_builder.h"

namespace shelfd {

// Encodings remembered per name; further encoding extensions are still
// peeled off, just not reported.
constexpr int max_found_encodings = 100;
// Longest encodings text: the caller's buffer less the byte for the NUL.
constexpr size_t encodings_text_max = encodings_buffer_size - 1;
// Type of a name whose extension decides nothing.
constexpr const char* default_content_type = "text/html; charset=%s";

static int ascii_lower(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
}

// Compares the first length bytes of text with ext, ignoring the case of
// ASCII letters. Stops at ext's end, so a shorter ext compares as smaller;
// never reads more than length bytes of text.
static int compare_ext_ignoring_case(const char* text, size_t length, std::string_view ext) {
    for (size_t i = 0; i < length; i++) {
        int a = ascii_lower(text[i]);
        int b = i < ext.size() ? ascii_lower(ext[i]) : 0;
        if (a != b || b == 0) return a - b;
    }
    return 0;
}

// Index in encoding_table of the extension (length bytes), or -1.
static int find_encoding(const char* ext, size_t length) {
    for (size_t i = 0; i < encoding_table.size(); i++) {
        const type_entry& row = encoding_table[i];
        if (row.ext.size() == length && compare_ext_ignoring_case(ext, length, row.ext) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Index in encoding_table of the encoding the type of the extension (length
// bytes) comes in, or -1.
static int find_encoded_type(const char* ext, size_t length) {
    for (const type_entry& row : encoded_type_table)
        if (row.ext.size() == length && compare_ext_ignoring_case(ext, length, row.ext) == 0)
            return find_encoding(row.type.data(), row.type.size());
    return -1;
}

// Content type of the extension (length bytes), or null. Binary search over
// the sorted type_table; a prefix of a stored extension is no match.
static const char* find_type(const char* ext, size_t length) {
    int low = 0;
    int high = static_cast<int>(type_table.size()) - 1;
    while (high >= low) {
        int mid = (low + high) / 2;
        const type_entry& row = type_table[mid];
        int order = compare_ext_ignoring_case(ext, length, row.ext);
        if (order == 0 && length != row.ext.size()) order = length < row.ext.size() ? -1 : 1;
        if (order < 0) {
            high = mid - 1;
        } else if (order > 0) {
            low = mid + 1;
        } else {
            return row.type.data();
        }
    }
    return nullptr;
}

// Last "." in [start, end), or null.
static const char* find_last_dot(const char* start, const char* end) {
    for (const char* p = end; p > start;) {
        --p;
        if (*p == '.') return p;
    }
    return nullptr;
}

// Writes the encoding names of found (indexes into encoding_table, in the
// order they were peeled off, so rightmost first) to out in name order,
// comma-separated. A name that would take the text past encodings_text_max
// is skipped; a later, shorter one may still fit.
static void join_encodings(const int* found, int count, char* out) {
    size_t length = 0;
    out[0] = '\0';
    for (int i = count - 1; i >= 0; i--) {
        const type_entry& row = encoding_table[found[i]];
        // The +1 reserves room for a comma even before the first name.
        if (length + row.type.size() + 1 > encodings_text_max) continue;
        if (length > 0) out[length++] = ',';
        memcpy(out + length, row.type.data(), row.type.size());
        length += row.type.size();
        out[length] = '\0';
    }
}

resolved_type resolve_content_type(const char* name, char* encodings_out) {
    resolved_type result{default_content_type, true};
    int found[max_found_encodings];
    int found_count = 0;

    // Peel extensions off from the right: encodings are remembered, the first
    // other extension decides the type. The whole name is searched, so an
    // extension may hold a "/" and then matches nothing.
    const char* end = name + strlen(name);
    for (;;) {
        const char* dot = find_last_dot(name, end);
        if (dot == nullptr) break;
        const char* ext = dot + 1;
        size_t length = static_cast<size_t>(end - ext);
        int encoding = find_encoding(ext, length);
        if (encoding < 0) {
            const char* match = find_type(ext, length);
            if (match != nullptr) result = {match, false};
            // Its encoding was applied first, so it is the leftmost.
            int inner = match != nullptr ? find_encoded_type(ext, length) : -1;
            if (inner >= 0 && found_count < max_found_encodings) found[found_count++] = inner;
            break;
        }
        if (found_count < max_found_encodings) found[found_count++] = encoding;
        end = dot;
    }

    join_encodings(found, found_count, encodings_out);
    return result;
}

void format_content_type(const char* type, const char* charset, char* out) {
    line_builder line = line_start(out, short_text_size);
    const char* placeholder = strstr(type, "%s");
    if (placeholder == nullptr) {
        line_put(&line, type);
        return;
    }
    line_put_bytes(&line, type, static_cast<size_t>(placeholder - type));
    line_put(&line, charset);
    line_put(&line, placeholder + 2);
}

}  // namespace shelfd
