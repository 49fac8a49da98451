#include "request/path_clean.h"

#include <cstring>

namespace shelfd {

static void collapse_slashes(char* name) {
    char* out = name;
    for (const char* in = name; *in != '\0'; in++) {
        if (*in == '/' && out > name && out[-1] == '/') continue;
        *out++ = *in;
    }
    *out = '\0';
}

static void strip_leading_dot_slash(char* name) {
    size_t skip = 0;
    while (name[skip] == '.' && name[skip + 1] == '/') skip += 2;
    if (skip > 0) memmove(name, name + skip, strlen(name + skip) + 1);
}

// Copying byte by byte and dropping "./" as soon as the output ends in
// "/./" gives the result of replacing the first occurrence over and over:
// text before an occurrence never changes, and a new occurrence can only
// begin at the "/" that stays.
static void drop_dot_segments(char* name) {
    char* out = name;
    for (const char* in = name; *in != '\0'; in++) {
        *out++ = *in;
        if (out - name >= 3 && out[-3] == '/' && out[-2] == '.' && out[-1] == '/') out -= 2;
    }
    *out = '\0';
}

// Resolving each "/../" as soon as its last byte is copied handles the
// occurrences in the order of their first bytes, as the one-at-a-time rule
// does; a leading "../" can only form while the output is 3 bytes long, and
// it is then seen before any "/../".
static void drop_parent_segments(char* name) {
    char* out = name;
    for (const char* in = name; *in != '\0'; in++) {
        *out++ = *in;
        size_t w = static_cast<size_t>(out - name);
        if (w == 3 && memcmp(name, "../", 3) == 0) {
            out = name;
        } else if (w >= 4 && memcmp(out - 4, "/../", 4) == 0) {
            char* slash = out - 4;
            char* segment = slash;
            while (segment > name && segment[-1] != '/') segment--;
            out = segment;
        }
    }
    *out = '\0';
}

static void cut_trailing_parents(char* name) {
    size_t len = strlen(name);
    while (len > 3 && memcmp(name + len - 3, "/..", 3) == 0) {
        size_t cut = len - 3;
        while (cut > 0 && name[cut - 1] != '/') cut--;
        if (cut == 0) return;  // no "/" before the final "/..": leave it
        len = cut - 1;
        name[len] = '\0';
    }
}

void clean_path(char* name) {
    collapse_slashes(name);
    strip_leading_dot_slash(name);
    drop_dot_segments(name);
    drop_parent_segments(name);
    cut_trailing_parents(name);
}

bool is_illegal_name(const char* name) {
    return name[0] == '/' || strcmp(name, "..") == 0 || strncmp(name, "../", 3) == 0;
}

bool climbs_above_start(const char* name) {
    long depth = 0;
    const char* component = name;
    for (;;) {
        const char* end = component;
        while (*end != '\0' && *end != '/') end++;
        size_t length = static_cast<size_t>(end - component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            if (--depth < 0) return true;
        } else if (length > 0 && !(length == 1 && component[0] == '.')) {
            depth++;
        }
        if (*end == '\0') return false;
        component = end + 1;
    }
}

}  // namespace shelfd
