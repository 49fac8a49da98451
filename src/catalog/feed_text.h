// Text as it goes into a catalog feed: XML and JSON escaping that always
// yields valid UTF-8 (file names and book metadata are untrusted bytes), URL
// path segments percent-encoded byte for byte (so a link names exactly the
// file, whatever its bytes), and the query of a catalog request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace shelfd {

// The code point of the UTF-8 sequence at text[*pos], advancing *pos past
// it; an invalid, overlong or cut sequence, a surrogate or a value past
// U+10FFFF yields -1 and advances by one byte.
int32_t next_code_point(std::string_view text, size_t* pos);

// Appends code point cp (< 0x110000, no surrogate) as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// Appends text as XML character data or an attribute value: & < > " '
// escaped, every invalid byte and every character XML 1.0 does not allow
// (control characters other than tab, LF and CR; U+FFFE, U+FFFF) replaced by
// U+FFFD.
void append_xml_text(std::string& out, std::string_view text);

// Appends text as the inside of a JSON string: " and \ escaped, control
// characters as \u00XX, invalid bytes replaced by U+FFFD.
void append_json_text(std::string& out, std::string_view text);

// Appends one URL path segment: every byte but the unreserved ones of RFC
// 3986 (letters, digits, "-", ".", "_", "~") percent-encoded, so the server
// decodes it back to exactly these bytes.
void append_url_segment(std::string& out, std::string_view segment);
// Appends a "/"-separated relative path, each segment encoded; "/" kept.
void append_url_path(std::string& out, std::string_view path);

// Decodes a form-encoded query value: "+" is a blank, "%XX" a byte; a "%"
// not followed by two hexadecimal digits stands as itself.
std::string decode_query_value(std::string_view value);

// Folds text for a case-insensitive comparison: ASCII, Latin-1, Latin
// Extended-A pairs, Greek and Cyrillic capitals to their small letters.
// Accents stay (a search matches accents as typed). Invalid bytes become
// U+FFFD.
std::string fold_case(std::string_view text);

}  // namespace shelfd
