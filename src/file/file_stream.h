// A file opened for reading, with a 64-bit position and a read window that
// holds the bytes of the last read from the file.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "core/unique_fd.h"

namespace shelfd {

// Smallest read that refills the window.
constexpr int32_t stream_window_min = 65536;

struct file_stream {
    unique_fd fd;                  // read-only descriptor
    int64_t content_size = 0;      // bytes sequential reads may deliver (the size given at open)
    int64_t position = 0;          // offset of the next sequential read
    char* window = nullptr;        // bytes of the last file read; null until the first
    int64_t window_offset = 0;     // file offset of window[0]
    int32_t window_length = 0;     // valid bytes in window
    int32_t window_capacity = 0;   // bytes allocated for window
    uint64_t file_reads = 0;       // reads from the file so far (tells hits from refills)

    file_stream() = default;
    ~file_stream();
    file_stream(const file_stream&) = delete;
    file_stream& operator=(const file_stream&) = delete;
};

// A file opened by name, with the fstat of its descriptor: what is said
// about the file (type, size, validators) comes from what is sent, even when
// the name is replaced meanwhile.
struct opened_file {
    unique_fd fd;
    struct stat status = {};
};

// Opens name, relative to the directory dir_fd, read-only into file without
// waiting (a named pipe without a writer would block the open for ever),
// whatever it is: a regular file, a directory, a pipe or a device. False,
// with file closed, when the name cannot be opened (errno says why) or its
// descriptor cannot be examined.
bool open_file(int dir_fd, const char* name, opened_file& file);
// open_file for a regular file only: anything else is closed again. The one
// way a file to be sent is opened by name.
bool open_regular_file(int dir_fd, const char* name, opened_file& file);

// Takes the opened regular file into stream (which must be fresh); the
// content size is its size.
void stream_adopt(file_stream& stream, opened_file& file);
// Sets position; no file access, no range check.
void stream_seek(file_stream& stream, int64_t offset);
// Reads up to n bytes at position and advances it: the count delivered, 0
// when nothing is left, -1 on a failure.
int stream_read(file_stream& stream, char* destination, int n);
// Reads count bytes at offset through the window without touching position:
// the count delivered, or -1 on a failure.
int stream_read_at(file_stream& stream, char* destination, int64_t offset, int count);

}  // namespace shelfd
