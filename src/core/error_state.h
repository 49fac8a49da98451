// The error state: once a start-up or accept-loop step has failed, every file
// request is answered with "ERROR:" and the failure message instead of a file.
// The text is process-wide: the accept loop sets it, children inherit it.
#pragma once

namespace shelfd {

// The failures that put the server into the error state; the number is part
// of the text the reader app shows.
enum class error_code {
    login_refused = 2003,       // a wrong login password (set in the child only)
    select_failed = 2010,       // waiting for a connection failed
    listener_not_ready = 2011,  // the wait ended without a connection or a watch event
    accept_failed = 2012,       // accept failed for a reason that is not the client's
    data_dir_unreachable = 4002,  // the data directory could not be entered
};

// Null in normal operation; "ERROR:<message>" (at most 127 characters) once set.
extern char* my_err_str;

// Longest text my_err_str can hold, without its NUL.
constexpr int error_text_max = 127;

// Makes my_err_str "ERROR:" + the code's message, followed by detail when it
// is not null (for example strerror's text). A message that would not fit is
// cut. Releases the text it replaces. Sends and prints nothing, never ends
// the process.
void set_startup_error(error_code code, const char* detail = nullptr);

// The error text, or null in normal operation.
inline const char* error_text() {
    return my_err_str;
}

}  // namespace shelfd
