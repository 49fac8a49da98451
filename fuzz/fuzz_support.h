// What only the fuzz targets need: the invariant check that aborts, a scratch
// directory that lives as long as the fuzzing process, and the path
// arithmetic that tells whether a name leaves the data directory. Temporary
// directories, files and byte patterns come from tests/support.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "support.h"

[[noreturn]] inline void fuzz_fail(const char* what, const char* file, int line) {
    fprintf(stderr, "%s:%d: invariant violated: %s\n", file, line, what);
    abort();
}

// Aborts (so libFuzzer records the input as a crash) when cond is false.
#define FUZZ_CHECK(cond)                                       \
    do {                                                       \
        if (!(cond)) fuzz_fail(#cond, __FILE__, __LINE__);     \
    } while (0)

namespace fuzz_support {

// A fresh directory under TMPDIR (or /tmp), made on the first call and
// removed with its contents when the process exits normally (libFuzzer ends
// a timed run through exit). Later calls return the same directory.
inline const std::string& scratch_dir(const char* tag) {
    static test_support::temp_dir dir(tag);
    return dir.path();
}

inline void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) fuzz_fail(path.c_str(), __FILE__, __LINE__);
}

// True when name, read from the data directory, stays at or below it at
// every step. Computed with std::filesystem's lexical normal form rather
// than by walking the components as the server does: a name is placed under
// a fixed absolute root, and the normal form of every leading part that ends
// in a ".." component (the only step that climbs) must still lie inside that
// root. A name from "/" replaces the root and so lies outside it.
inline bool stays_inside(std::string_view name) {
    namespace fs = std::filesystem;
    static const fs::path root = "/fuzz-root/data";
    static const std::string root_text = root.native();
    auto inside = [](std::string_view part) {
        std::string normal = (root / fs::path(part)).lexically_normal().native();
        return normal == root_text ||
               (normal.size() > root_text.size() && normal.compare(0, root_text.size(), root_text) == 0 &&
                normal[root_text.size()] == '/');
    };
    for (size_t at = name.find(".."); at != std::string_view::npos; at = name.find("..", at + 1)) {
        size_t end = at + 2;
        bool whole_component = (at == 0 || name[at - 1] == '/') && (end == name.size() || name[end] == '/');
        if (whole_component && !inside(name.substr(0, end))) return false;
    }
    return inside(name);
}

}  // namespace fuzz_support
