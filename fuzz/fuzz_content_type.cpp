// resolve_content_type on random names: never null, the encodings text fits
// its 500-byte buffer, the name is left alone, and the answer (with whether
// the fallback typed the name) equals that of a plain linear search of the
// tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "content/type_table.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

constexpr const char* default_type = "text/html; charset=%s";
constexpr size_t found_max = 100;
constexpr size_t encodings_text_max = encodings_buffer_size - 1;

bool same_ignoring_case(const char* a, size_t n, std::string_view b) {
    if (b.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The lookup spelled out: peel encodings off the right, the first other
// extension decides by a linear scan of the table. *fallback: no row did.
const char* reference_type(const std::string& name, std::string* encodings, bool* fallback) {
    const char* type = default_type;
    *fallback = true;
    std::vector<int> found;
    size_t end = name.size();
    for (;;) {
        size_t dot = end == 0 ? std::string::npos : name.rfind('.', end - 1);
        if (dot == std::string::npos) break;
        const char* ext = name.data() + dot + 1;
        size_t n = end - dot - 1;
        int encoding = -1;
        for (size_t i = 0; i < encoding_table.size(); i++)
            if (same_ignoring_case(ext, n, encoding_table[i].ext)) {
                encoding = static_cast<int>(i);
                break;
            }
        if (encoding < 0) {
            for (const type_entry& row : type_table)
                if (same_ignoring_case(ext, n, row.ext)) {
                    type = row.type.data();
                    *fallback = false;
                    break;
                }
            // A type that comes encoded (svgz) adds its encoding, applied first.
            for (const type_entry& row : encoded_type_table)
                if (type != default_type && same_ignoring_case(ext, n, row.ext))
                    for (size_t i = 0; i < encoding_table.size(); i++)
                        if (encoding_table[i].ext == row.type && found.size() < found_max)
                            found.push_back(static_cast<int>(i));
            break;
        }
        if (found.size() < found_max) found.push_back(encoding);
        end = dot;
    }
    encodings->clear();
    for (size_t i = found.size(); i-- > 0;) {
        std::string_view word = encoding_table[static_cast<size_t>(found[i])].type;
        if (encodings->size() + word.size() + 1 > encodings_text_max) continue;
        if (!encodings->empty()) *encodings += ',';
        *encodings += word;
    }
    return type;
}

bool is_table_type(const char* type) {
    if (strcmp(type, default_type) == 0) return true;
    for (const type_entry& row : type_table)
        if (row.type.data() == type) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    // Exactly sized: a read past the name's NUL is an error to ASan.
    std::vector<char> name(reinterpret_cast<const char*>(data),
                           reinterpret_cast<const char*>(data) + length);
    name.push_back('\0');
    // The caller's buffer, exactly encodings_buffer_size bytes on the heap,
    // filled with a mark so that a missing NUL shows.
    std::vector<char> encodings(encodings_buffer_size, '#');

    resolved_type resolved = resolve_content_type(name.data(), encodings.data());
    const char* type = resolved.type;

    FUZZ_CHECK(type != nullptr);
    FUZZ_CHECK(is_table_type(type));
    size_t encodings_length = strnlen(encodings.data(), encodings.size());
    FUZZ_CHECK(encodings_length < encodings.size());
    FUZZ_CHECK(encodings_length <= encodings_text_max);
    FUZZ_CHECK(memcmp(name.data(), data, length) == 0 && name[length] == '\0');

    std::string expected_encodings;
    bool expected_fallback = false;
    const char* expected = reference_type(std::string(name.data(), length), &expected_encodings, &expected_fallback);
    FUZZ_CHECK(resolved.fallback == expected_fallback);
    if (strcmp(type, expected) != 0 || expected_encodings != encodings.data()) {
        fprintf(stderr, "got \"%s\" [%s], expected \"%s\" [%s]\n", type, encodings.data(),
                expected, expected_encodings.c_str());
        FUZZ_CHECK(strcmp(type, expected) == 0);
        FUZZ_CHECK(expected_encodings == encodings.data());
    }
    return 0;
}
