// Helpers shared by the fuzz targets: the invariant check that aborts, and a
// scratch directory that lives as long as the fuzzing process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

inline std::string& scratch_root() {
    static std::string root;
    return root;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

inline void remove_scratch_dir() {
    if (!scratch_root().empty()) nftw(scratch_root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Creates a fresh directory under TMPDIR (or /tmp), removed again when the
// process exits normally. Aborts when none can be made.
inline const std::string& make_scratch_dir(const char* tag) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag +
                        "_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) fuzz_fail("mkdtemp", __FILE__, __LINE__);
    scratch_root() = templ;
    atexit(remove_scratch_dir);
    return scratch_root();
}

// Writes bytes to path (relative or absolute); aborts on failure.
inline void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) fuzz_fail(path.c_str(), __FILE__, __LINE__);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        fuzz_fail(path.c_str(), __FILE__, __LINE__);
    fclose(f);
}

inline void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) fuzz_fail(path.c_str(), __FILE__, __LINE__);
}

}  // namespace fuzz_support
