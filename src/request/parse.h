// Parsing of the request head held in req.request_text: the request line,
// the few headers that matter, the method and the URL decoding. Works on the
// buffer alone, without a socket.
#pragma once

#include <cstdint>

enum parse_outcome {
    PARSE_OK,           // the record is filled; routing comes next
    PARSE_BAD_REQUEST,  // 400 "Can't parse request."
    PARSE_BAD_METHOD,   // 501 "That method is not implemented."
};

// Splits the request line, takes the Host, User-Agent and Range headers,
// settles the method and URL-decodes url_path, all in place in request_text.
// open_range is set to 1 when a Range header gave a first byte and "-" only.
parse_outcome parse_request_head(int* open_range);

// Reads a Range header value (the text after the name and its blanks) into
// req.range_start / req.range_length / open_range and sets req.has_range.
// Writes NUL bytes into the value; never reads past its end.
void parse_range_value(char* value, int* open_range);

// Value of the run of decimal digits at text (0 for an empty run), stored
// in *end_out the first byte after the run. Saturates at INT64_MAX.
int64_t parse_digit_run(const char* text, char** end_out);

// Replaces each "%" followed by two hexadecimal digits with the byte they
// name, in place, left to right; everything else is kept.
void url_decode(char* text);
