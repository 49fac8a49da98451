// Turning the decoded request path into a routing decision: cleaning and
// checks, the login route, the access prefix, the error state, the lookup of
// the target, directories. Sends nothing and builds no answer.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include "core/limits.h"
#include "file/file_stream.h"
#include "request/connection.h"

namespace shelfd {

enum class route_kind {
    next,        // the path checks passed: route_target comes next
    file,        // the regular file request.file_name, opened in file: answer_file
    text,        // text as a plain-text body (the access prefix, or login_refused_text): answer_text
    error_text,  // the error state: the error text stands in for the file (answer_error_text)
    preflight,   // an OPTIONS preflight past the gate: 204 with the cross-origin lines
    fail,        // an error page: status, extra_header, text (answer_error)
    drop,        // no access prefix: no answer, and the child ends with status 1
    no_answer,   // directory without index file: no answer, the child ends with status 0
    catalog,     // a catalog document of the folder request.file_name: answer_catalog
    comic_page,  // a page of the comic opened in file (query "opds-page=N"): answer_comic_page
};

// What routing decided; the child's entry point turns it into an answer.
struct route_decision {
    route_kind kind = route_kind::next;
    int status = 0;                    // fail: the status of the error page
    const char* extra_header = "";     // fail: one more header line, or ""
    const char* text = nullptr;        // fail: the page's text; answer_text: the body
    opened_file file;                  // answer_file: the file to send, with its fstat
};

// The mark that starts the login route.
constexpr const char* login_mark = "_LOGIN_/";
// The answer to a wrong login password: the text the reader app has always
// shown for it, in the form of the error state's texts. It puts nothing into
// the error state.
constexpr const char* login_refused_text = "ERROR:SDK AP DEVELOPER ERROR 2003";
// Longest name stat_target looks up, the same bound as the area an index
// name is built in; a longer one counts as not found.
constexpr size_t stat_name_max = joined_name_size - 1;

// Looks name up into record: true if it exists.
bool stat_target(const char* name, struct stat& record);

// The leading "/", cleaning of url_path in place and the illegal-name test.
// route_kind::next with request.file_name set when the checks pass.
route_decision check_request_path(request_record& request);

// The login route, the access prefix, the error state, the lookup (with
// trimming from the right), directories and index files. The final target
// is opened here, once: a file to serve travels with the decision, and
// conn.target_stat holds the fstat of what was opened (or the stat of what
// the lookup found). The full name is opened first, so a file asked for by
// its own name costs an open and an fstat; only a name that cannot be opened
// is looked up with stat, trimmed from the right. A target that is no
// directory and no regular file, or cannot be opened, is refused (403).
// Never touches the request's range.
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
