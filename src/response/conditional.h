// Validators of a file answer (the entity tag and the modification time)
// and the conditional requests that compare them: If-None-Match,
// If-Modified-Since and If-Range. Pure functions of their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

#include "request/connection.h"

namespace shelfd {

// Bytes of an entity tag: three 64-bit numbers in hexadecimal, two dashes,
// the quotes and the NUL.
constexpr size_t etag_text_size = 3 * 16 + 2 + 2 + 1;

// Bytes of an archive entry's entity tag: the file's and one more number.
constexpr size_t entry_etag_text_size = etag_text_size + 1 + 16;

// Writes the strong entity tag of a file, "\"<inode>-<size>-<mtime>\"" with
// the numbers in lower-case hexadecimal and the time in nanoseconds: the
// same file gives the same tag in every run, and replacing or rewriting it
// gives another. out holds etag_text_size bytes.
void format_etag(const struct stat& target, char* out);
// Writes the strong entity tag of the archive entry whose local header lies
// at header_offset in the archive target: the archive's tag with the offset
// added, "\"<inode>-<size>-<mtime>-<offset>\"". Every entry has its own, and
// all change with the archive. out holds entry_etag_text_size bytes.
void format_entry_etag(const struct stat& target, int64_t header_offset, char* out);

// True when the If-None-Match value names etag: "*", or a comma-separated
// list of entity tags one of which equals etag under the weak comparison
// (RFC 9110 section 8.8.3.2: "W/" is ignored). A member without its quotes
// matches nothing, and the list is not read past it.
bool etag_list_matches(const char* list, const char* etag);

// Reads an HTTP date in any of its three forms (RFC 9110 section 5.6.7):
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994", with nothing after it but blanks. A two-digit
// year is the latest year with those digits that is not more than 50 years
// after now. Stores seconds since 1970 in *out; false (and *out untouched)
// for anything else, an impossible day or time included.
bool parse_http_date(const char* text, time_t now, int64_t* out);

enum class precondition {
    serve,         // answer as usual
    not_modified,  // answer 304: the client's copy is current
};

// The Last-Modified an answer shows for a file modified at mtime, when its
// Date is now: never later than the Date (RFC 9110 section 8.8.2.1). A file
// dated in the future (written by a device whose clock is ahead) shows now.
time_t shown_last_modified(time_t mtime, time_t now);

// If-None-Match, else If-Modified-Since (RFC 9110 section 13.2.2), for GET
// and HEAD; other methods are always served. An If-Modified-Since that is
// not a date, or a date later than now (no answer of this server carried
// it), is ignored; the file counts as not modified when its time (in whole
// seconds, as Last-Modified shows it) is not after the date.
precondition check_preconditions(const request_record& request, const char* etag, time_t last_modified,
                                 time_t now);

// If-Range (RFC 9110 section 13.1.5): true when the range may be served,
// that is when the value is exactly etag (a weak tag never is) or a date
// equal to last_modified that is a strong validator: at least one second
// before now (RFC 9110 section 8.8.2.2), so that no later write can have
// happened within that same second. Anything else, a bad date included,
// asks for the whole file.
bool if_range_holds(const char* if_range, const char* etag, time_t last_modified, time_t now);

}  // namespace shelfd
