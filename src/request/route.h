// Turning the decoded request path into an answer: cleaning and checks, the
// login route, the access prefix, the error state, the lookup of the target,
// directories.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include "request/connection.h"

namespace shelfd {

enum class route_kind {
    next,              // the path checks passed: arm the send timeout, then route_target
    serve_file,        // serve_file with request.file_name (a regular file when looked up)
    serve_text,        // serve_text(text): the access prefix, or the refused login's text
    serve_error_text,  // the error state: the error text stands in for the file
    fail,              // fail_request(status, extra_header, text)
    drop,              // no access prefix: end with status 1, nothing sent
    no_answer,         // directory without index file: end with status 0, nothing sent
};

struct route_decision {
    route_kind kind = route_kind::next;
    int status = 0;                    // fail: the status of the error page
    const char* extra_header = "";     // fail: one more header line, or ""
    const char* text = nullptr;        // fail: the page's text; serve_text: the body
};

// The mark that starts the login route.
constexpr const char* login_mark = "_LOGIN_/";
// Longest name stat_target looks up; a longer one counts as not found. The
// same bound as the buffer an index name is joined in, so every name routing
// can build is looked up (the system refuses what is longer than its own
// path limit).
constexpr size_t stat_name_max = joined_name_size - 1;

// Looks name up into record: true if it exists.
bool stat_target(const char* name, struct stat& record);

// The leading "/", cleaning of url_path in place and the illegal-name test.
// route_kind::next with request.file_name set when the checks pass.
route_decision check_request_path(request_record& request);

// The login route, the access prefix, the error state, the lookup (with
// trimming from the right), directories and index files. A target that is
// no directory and no regular file is refused (403).
route_decision route_target(connection& conn);

// Writes "Location: <path>/" (or ".../?<query>" when query is not empty) into
// out, with every byte of path that cannot stand as itself in a URL path
// percent-encoded, and the control bytes of query too, so no request can add
// header lines or put control bytes into one. Cut to size - 1. Returns true
// when the whole line was written and fits a header line with its CR LF.
bool format_location_line(const char* path, const char* query, char* out, size_t size);

// Compares the login text with the password in time that does not depend on
// where they differ (only on their lengths).
bool login_password_matches(const char* given);

}  // namespace shelfd
