// clean_path against the literal one-edit-at-a-time rules, and the promise
// that a cleaned name that passes is_illegal_name stays below the data
// directory (told by path arithmetic of the standard library, not by the
// server's own component walk).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "reference_clean.h"
#include "request/path_clean.h"

using namespace shelfd;
using fuzz_support::stays_inside;

namespace {

// Inputs up to this size are compared with the (quadratic) reference.
constexpr size_t reference_max = 64;

bool illegal_by_definition(const char* name) {
    return name[0] == '/' || strcmp(name, "..") == 0 || strncmp(name, "../", 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The name is a NUL-terminated text: it ends at the first NUL of the input.
    // The buffer is exactly as large as the text, so any write past its NUL
    // is caught by the address sanitizer.
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::vector<char> heap(length + 1);
    char* name = heap.data();
    memcpy(name, data, length);
    name[length] = '\0';
    std::string original(name, length);

    clean_path(name);

    size_t cleaned_length = strlen(name);
    FUZZ_CHECK(cleaned_length <= length);

    if (length <= reference_max) {
        std::string expected = reference_clean(original);
        if (expected != name) {
            fprintf(stderr, "clean_path(\"%s\") gave \"%s\", expected \"%s\"\n", original.c_str(),
                    name, expected.c_str());
            FUZZ_CHECK(expected == name);
        }
    }

    FUZZ_CHECK(is_illegal_name(name) == illegal_by_definition(name));
    // For a cleaned name the three illegal forms are exactly the names that
    // leave the data directory.
    FUZZ_CHECK(is_illegal_name(name) == !stays_inside(name));
    // The same tests on the raw input: the name after the access prefix is
    // not cleaned again, and there climbs_above_start has to catch the rest.
    const char* raw = original.c_str();
    FUZZ_CHECK(is_illegal_name(raw) == illegal_by_definition(raw));
    if (raw[0] != '/') FUZZ_CHECK(climbs_above_start(raw) == !stays_inside(raw));
    if (name[0] != '/') FUZZ_CHECK(climbs_above_start(name) == !stays_inside(name));
    return 0;
}
