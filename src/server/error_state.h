// The error state: once a start-up or accept-loop step has failed, every file
// request is answered with "ERROR:" and the failure message instead of a file.
#pragma once

// Null in normal operation; "ERROR:<message>" (at most 127 characters) once set.
extern char* my_err_str;

// Longest text my_err_str can hold, without its NUL.
constexpr int error_text_max = 127;

// Formats the message printf-style and makes my_err_str "ERROR:" + message.
// A message that would not fit is cut. Releases the text it replaces.
// Sends and prints nothing, never ends the process.
void set_startup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
