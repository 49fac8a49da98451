// Turning the decoded request path into a routing decision: cleaning and
// checks, the login route, the access prefix, the error state, the lookup of
// the target, directories. Sends nothing and builds no answer.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include "core/limits.h"
#include "core/settings.h"
#include "file/file_stream.h"
#include "request/connection.h"

namespace shelfd {

enum class route_kind {
    no_answer,   // directory without index file: no answer, the child ends with status 0
    file,        // the regular file name, opened in file: answer_file
    text,        // text as a plain-text body (the access prefix, or login_refused_text): answer_text
    error_text,  // the error state: the error text stands in for the file (answer_error_text)
    preflight,   // an OPTIONS preflight past the gate: 204 with the cross-origin lines
    fail,        // an error page: status, extra_header, text (answer_error)
    drop,        // no access prefix: no answer, and the child ends with status 1
    catalog,     // a catalog document of the folder name ("" for the top): answer_catalog
    comic_page,  // a page of the comic opened in file (query "opds-page=N"): answer_comic_page
};

// Everything routing found for one request; the child's entry point keeps
// it and hands it to the answer builders, which read what routing found
// here and nowhere else. The names point into the request's head, into
// index_name, or at a constant, so the record stays where it was filled
// (no copies).
struct route_decision {
    route_kind kind = route_kind::no_answer;
    int status = 0;                    // fail: the status of the error page
    const char* extra_header = "";     // fail: one more header line (location_line), or ""
    const char* text = nullptr;        // fail: the page's text; text: the body
    // The request carried the access prefix or took the login route: only
    // such answers may carry cross-origin lines.
    bool gate_passed = false;
    // The target below the data directory (a file's name types its answer),
    // and the part of the path cut off while looking for it (null when
    // nothing was cut); null before the path checks set them.
    char* name = nullptr;
    char* trailing_path = nullptr;
    // file: the file to send, with the fstat of its descriptor. For other
    // kinds only status may be set: the stat of what the lookup found (a
    // directory, an index candidate), zero when nothing was looked up.
    opened_file file;
    // Built only when needed, so left uninitialised (a request that needs
    // neither never touches their pages): the index file inside a directory
    // (name then points here), and the Location line of a redirect.
    char index_name[joined_name_size];
    char location_line[header_line_size];

    route_decision() = default;
    route_decision(const route_decision&) = delete;
    route_decision& operator=(const route_decision&) = delete;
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

// Looks name up relative to the directory dir_fd into record: true if it
// exists.
bool stat_target(int dir_fd, const char* name, struct stat& record);

// Routes the parsed request into decision (fresh): the leading "/", cleaning
// of url_path in place and the illegal-name test; the login route, the
// access prefix, the error state; the lookup below the data directory (with
// trimming from the right), directories and index files. The final target
// is opened here, once, and travels with the decision. The full name is
// opened first, so a file asked for by its own name costs an open and an
// fstat; only a name that cannot be opened is looked up with stat, trimmed
// from the right. A target that is no directory and no regular file, or
// cannot be opened, is refused (403). Never touches the request's range.
void route_request(request_record& request, const server_config& config, route_decision& decision);

// Writes "Location: <path>/" (or ".../?<query>" when query is not empty) into
// out, with every byte of path that cannot stand as itself in a URL path
// percent-encoded, and the control bytes of query too, so no request can add
// header lines or put control bytes into one. Cut to size - 1. Returns true
// when the whole line was written and fits a header line with its CR LF.
bool format_location_line(const char* path, const char* query, char* out, size_t size);

// Compares the login text given with password in time that does not depend
// on where they differ (only on their lengths).
bool login_password_matches(const char* given, const char* password);

}  // namespace shelfd
