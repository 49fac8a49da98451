// Opening a named file into a stream in one step, as routing and the file
// answer do it in two (open_regular_file, then stream_adopt), for the tests
// of the stream and of sending.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "file/file_stream.h"

// False when name (relative to the working directory, or absolute) cannot
// be opened or is no regular file; record gets the fstat of the opened
// descriptor.
inline bool stream_open(shelfd::file_stream& stream, const char* name, struct stat& record) {
    shelfd::opened_file file;
    if (!shelfd::open_regular_file(AT_FDCWD, name, file)) return false;
    record = file.status;
    shelfd::stream_adopt(stream, file);
    return true;
}
