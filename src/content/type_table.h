// Content types and content encodings derived from a file name.
#pragma once

#include <cstdint>

struct type_entry {
    const char* ext;    // extension without the dot
    uint32_t ext_len;   // filled in by prepare_type_tables
    const char* type;   // content type (or encoding name)
    uint32_t type_len;  // filled in by prepare_type_tables
};

constexpr int encoding_table_size = 3;
constexpr int type_table_size = 190;
extern type_entry encoding_table[encoding_table_size];
extern type_entry type_table[type_table_size];

// Size of the caller's buffer for resolve_content_type's encodings.
constexpr int encodings_buffer_size = 500;

// Sorts both tables by extension and fills in the lengths. Called once at
// start-up, before any resolve_content_type.
void prepare_type_tables();
// qsort comparison: byte-wise comparison of the two rows' ext.
int compare_type_entries(const void* a, const void* b);
// Content type (a format that may hold one "%s" for the charset) of name;
// never null. encodings_out (encodings_buffer_size bytes) receives the
// comma-separated encodings in name order, or "". name is not modified.
const char* resolve_content_type(const char* name, char* encodings_out);
