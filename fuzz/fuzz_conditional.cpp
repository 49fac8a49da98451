// The validators' parsers on random texts: HTTP dates, entity-tag lists and
// If-Range values, each in a buffer of exactly its size so that a read past
// its end shows.
//
// Input: a value (up to the first NUL), then the bytes of an entity tag.
//
// Invariants:
// - a date that parses lies within years 0000 to 9999, and written back in
//   IMF-fixdate form it parses again to the same second;
// - a value that is exactly the tag (or "*", or the tag with "W/") matches
//   the tag in If-None-Match; a tag followed by a comma and any value too;
// - If-Range holds only for the exact tag (blanks after it allowed) or for
//   a date equal to the modification time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "response/conditional.h"
#include "response/header.h"

using namespace shelfd;

namespace {

// 0000-01-01 and 9999-12-31 23:59:59, in seconds since 1970.
constexpr int64_t first_second = -62167219200;
constexpr int64_t last_second = 253402300799;
// 17 December 2026, the "now" that places two-digit years.
constexpr time_t fuzz_now = 1797465600;

// A NUL-terminated copy in a buffer of exactly its size.
std::vector<char> exact_copy(const std::string& text) {
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

void check_date(const std::string& value) {
    std::vector<char> text = exact_copy(value);
    int64_t seconds = 0;
    if (!parse_http_date(text.data(), fuzz_now, &seconds)) return;
    FUZZ_CHECK(seconds >= first_second && seconds <= last_second);
    if (sizeof(time_t) < sizeof(int64_t)) return;
    char written[date_text_size];
    format_http_date(static_cast<time_t>(seconds), written, sizeof written);
    std::vector<char> again = exact_copy(written);
    int64_t reread = 0;
    FUZZ_CHECK(parse_http_date(again.data(), fuzz_now, &reread));
    FUZZ_CHECK(reread == seconds);
}

void check_tags(const std::string& value, const std::string& tag_bytes) {
    // A tag as the server writes them: quoted, no quote inside.
    std::string tag = "\"";
    for (char c : tag_bytes)
        if (c != '"' && c != '\0') tag += c;
    tag += "\"";
    std::vector<char> tag_text = exact_copy(tag);
    std::vector<char> list = exact_copy(value);
    bool matches = etag_list_matches(list.data(), tag_text.data());
    if (value == tag || value == "*" || value == "W/" + tag) FUZZ_CHECK(matches);
    std::vector<char> listed = exact_copy(tag + ", " + value);
    FUZZ_CHECK(etag_list_matches(listed.data(), tag_text.data()));

    const time_t modified = 1614834367;
    if (if_range_holds(list.data(), tag_text.data(), modified, fuzz_now)) {
        int64_t date = 0;
        bool exact_tag = value.compare(0, tag.size(), tag) == 0 &&
                         value.find_first_not_of(" \t", tag.size()) == std::string::npos;
        bool same_date = parse_http_date(list.data(), fuzz_now, &date) && date == modified;
        FUZZ_CHECK(exact_tag || same_date);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string value = input.substr(0, nul);
    std::string tag = nul == std::string::npos ? "" : input.substr(nul + 1);
    check_date(value);
    check_tags(value, tag);
    return 0;
}
