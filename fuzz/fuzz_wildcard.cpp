// wildcard_match on random patterns and texts: no read past either text
// (both sit in buffers of exactly their size), and the same answer as a
// table-driven matcher of the same rules.
//
// Input: pattern bytes, one NUL, text bytes (up to the next NUL).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/wildcard.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

// The matcher tries every run for every star, so its time grows as the text
// length to the power of the star count. It only serves fixed patterns with
// two stars; here the work is bounded instead of the patterns.
constexpr int max_stars = 4;
constexpr double max_work = 1 << 20;

enum token_kind { TOKEN_BYTE, TOKEN_ANY, TOKEN_STAR, TOKEN_DOUBLE_STAR };
struct token {
    token_kind kind;
    char byte;
};

// Splits one alternative into tokens the way the matcher reads it: "**" is a
// pair, a third star starts a new token.
std::vector<token> tokenize(const char* pattern, size_t n) {
    std::vector<token> tokens;
    for (size_t i = 0; i < n; i++) {
        if (pattern[i] == '*') {
            if (i + 1 < n && pattern[i + 1] == '*') {
                tokens.push_back({TOKEN_DOUBLE_STAR, 0});
                i++;
            } else {
                tokens.push_back({TOKEN_STAR, 0});
            }
        } else if (pattern[i] == '?') {
            tokens.push_back({TOKEN_ANY, 0});
        } else {
            tokens.push_back({TOKEN_BYTE, pattern[i]});
        }
    }
    return tokens;
}

// Classic table: can[i][j] = tokens from i match text from j to the end.
bool reference_segment(const char* pattern, size_t n, const char* text) {
    std::vector<token> tokens = tokenize(pattern, n);
    size_t len = strlen(text);
    size_t t = tokens.size();
    std::vector<std::vector<char>> can(t + 1, std::vector<char>(len + 1, 0));
    can[t][len] = 1;
    for (size_t i = t; i-- > 0;) {
        for (size_t j = len + 1; j-- > 0;) {
            const token& tk = tokens[i];
            bool ok = false;
            switch (tk.kind) {
            case TOKEN_BYTE:
                ok = j < len && text[j] == tk.byte && can[i + 1][j + 1];
                break;
            case TOKEN_ANY:
                ok = j < len && can[i + 1][j + 1];
                break;
            case TOKEN_STAR:
                // Empty run, or one more byte that is not "/".
                ok = can[i + 1][j] || (j < len && text[j] != '/' && can[i][j + 1]);
                break;
            case TOKEN_DOUBLE_STAR:
                ok = can[i + 1][j] || (j < len && can[i][j + 1]);
                break;
            }
            can[i][j] = ok ? 1 : 0;
        }
    }
    return can[0][0] != 0;
}

bool reference_match(const char* pattern, const char* text) {
    for (;;) {
        const char* bar = strchr(pattern, '|');
        size_t n = bar != nullptr ? static_cast<size_t>(bar - pattern) : strlen(pattern);
        if (reference_segment(pattern, n, text)) return true;
        if (bar == nullptr) return false;
        pattern = bar + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t pattern_length = strnlen(bytes, size);
    size_t rest = pattern_length < size ? pattern_length + 1 : size;
    size_t text_length = strnlen(bytes + rest, size - rest);

    int stars = 0;
    for (size_t i = 0; i < pattern_length; i++) stars += bytes[i] == '*';
    if (stars > max_stars) return 0;
    double work = 1;
    for (int i = 0; i < stars; i++) work *= static_cast<double>(text_length + 1);
    if (work > max_work) return 0;

    // Exactly sized copies: a read past either NUL is an error to ASan.
    std::vector<char> pattern(bytes, bytes + pattern_length);
    pattern.push_back('\0');
    std::vector<char> text(bytes + rest, bytes + rest + text_length);
    text.push_back('\0');

    int got = wildcard_match(pattern.data(), text.data());
    FUZZ_CHECK(got == 0 || got == 1);
    bool expected = reference_match(pattern.data(), text.data());
    if ((got == 1) != expected) {
        fprintf(stderr, "wildcard_match(\"%s\", \"%s\") = %d, expected %d\n", pattern.data(),
                text.data(), got, expected ? 1 : 0);
        FUZZ_CHECK((got == 1) == expected);
    }

    // The segment entry on the first alternative, given without its NUL
    // right at n: bytes after n must not be looked at.
    const char* bar = strchr(pattern.data(), '|');
    if (bar != nullptr) {
        size_t n = static_cast<size_t>(bar - pattern.data());
        std::vector<char> cut(pattern.data(), pattern.data() + n);
        int segment = wildcard_match_segment(cut.data(), static_cast<int>(n), text.data());
        FUZZ_CHECK(segment == (reference_segment(pattern.data(), n, text.data()) ? 1 : 0));
    }
    return 0;
}
