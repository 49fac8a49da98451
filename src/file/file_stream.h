// A file opened for reading, with a 64-bit position and a read window that
// holds the bytes of the last read from the file.
#pragma once

#include <cstdint>

// Smallest read that refills the window.
constexpr int32_t stream_window_min = 65536;

struct file_stream {
    int fd;                   // read-only descriptor; -1 for the error-state stream
    char* path;               // owned copy of the name; null for the error-state stream
    int64_t content_size;     // bytes sequential reads may deliver (st_size at open)
    int64_t position;         // offset of the next sequential read
    char* window;             // bytes of the last file read; null until the first
    int64_t window_offset;    // file offset of window[0]
    int32_t window_length;    // valid bytes in window
    int32_t window_capacity;  // bytes allocated for window
    uint64_t file_reads;      // reads from the file so far (tells hits from refills)
};

// Opens name read-only. Null when it cannot be opened. In the error state
// returns the error-state stream (no file is opened) and never null.
file_stream* stream_open(const char* name);
// Closes the descriptor and releases the record and what it owns.
void stream_close(file_stream* stream);
// Sets position; no file access, no range check.
void stream_seek(file_stream* stream, int64_t offset);
// Reads up to n bytes at position and advances it: the count delivered, 0
// when nothing is left, -1 on a failure. In the error state copies the whole
// error text with its NUL (the destination must hold 128 bytes) and returns
// its length.
int stream_read(file_stream* stream, char* destination, int n);
// Reads count bytes at offset through the window without touching position:
// the count delivered, or -1 on a failure.
int stream_read_at(file_stream* stream, char* destination, int64_t offset, int count);
