// Turning the decoded request path into an answer: cleaning and checks, the
// login route, the access prefix, the lookup of the target, directories.
#pragma once

#include <cstddef>
#include <sys/stat.h>

enum route_kind {
    ROUTE_CONTINUE,    // the path checks passed: arm the send timeout, then route_target
    ROUTE_SERVE_FILE,  // serve_file() with req.file_name and sb
    ROUTE_SERVE_TEXT,  // serve_text(text)
    ROUTE_FAIL,        // fail_request(status, title, extra_header, text)
    ROUTE_DROP,        // no access prefix: end with status 1, nothing sent
    ROUTE_NO_ANSWER,   // directory without index file: end with status 0, nothing sent
};

struct route_decision {
    route_kind kind;
    int status;
    const char* title;
    const char* extra_header;
    const char* text;
};

// The mark that starts the login route.
constexpr const char* login_mark = "_LOGIN_/";
// Longest name stat_target looks up; a longer one counts as not found.
constexpr size_t stat_name_max = 511;

// Looks name up into record: 0 if it exists, -1 if not. In the error state
// the file system is not consulted: the size becomes the length of the error
// text and the rest of the record stays as it was.
int stat_target(const char* name, struct stat* record);

// The leading "/", cleaning of req.url_path in place and the illegal-name
// test. ROUTE_CONTINUE with req.file_name set when the checks pass.
route_decision check_request_path();

// The login route, the access prefix, the lookup (with trimming from the
// right), directories and index files, and the open range.
route_decision route_target(int open_range);

// Writes "Location: <path>/" (or ".../?<query>" when query is not empty) into
// out, with every byte of path that cannot stand as itself in a URL path
// percent-encoded, and the control bytes of query too, so no request can add
// header lines or put control bytes into one. Cut to size - 1.
void format_location_line(const char* path, const char* query, char* out, size_t size);

// Compares the login text with the password in time that does not depend on
// where they differ (only on their lengths).
bool login_password_matches(const char* given);
