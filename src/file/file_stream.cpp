#include "file/file_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "core/text_buffer.h"
#include "platform/platform.h"

namespace shelfd {

bool open_file(int dir_fd, const char* name, opened_file& file) {
    // Without waiting: opening a named pipe would otherwise wait for a
    // writer; reads of a regular file ignore the flag.
    file.fd.reset(platform_open_below(dir_fd, name));
    if (file.fd.valid() && fstat(file.fd.get(), &file.status) == 0) return true;
    file.fd.reset();
    return false;
}

bool open_regular_file(int dir_fd, const char* name, opened_file& file) {
    if (open_file(dir_fd, name, file) && S_ISREG(file.status.st_mode)) return true;
    file.fd.reset();
    return false;
}

void stream_adopt(file_stream& stream, opened_file& file) {
    stream.fd = std::move(file.fd);
    stream.content_size = static_cast<int64_t>(file.status.st_size);
}

file_stream::~file_stream() {
    free(window);
}

void stream_seek(file_stream& stream, int64_t offset) {
    stream.position = offset;
}

// True when bytes [offset, offset + count) all lie inside
// [window_offset, window_offset + window_length). Written without either sum:
// a caller may seek anywhere, and offset + count could pass INT64_MAX. Once
// offset >= window_offset their difference lies in [0, 2^64), which uint64_t
// holds exactly.
static bool window_holds(int64_t window_offset, int32_t window_length, int64_t offset,
                         int32_t count) {
    if (offset < window_offset || count > window_length) return false;
    uint64_t skip = static_cast<uint64_t>(offset) - static_cast<uint64_t>(window_offset);
    return skip <= static_cast<uint64_t>(window_length - count);
}

// Makes room for size bytes in the window. Grows it only when it holds less
// than that, so that 30000-byte pieces keep reusing one 65536-byte block. The
// old bytes are not kept: the refill overwrites them anyway, and free plus
// malloc spares realloc the copy.
static void reserve_window(file_stream& stream, int32_t size) {
    if (stream.window_capacity >= size) return;
    free(stream.window);
    stream.window_length = 0;
    stream.window = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (stream.window == nullptr) out_of_memory();
    stream.window_capacity = size;
}

int stream_read_at(file_stream& stream, char* destination, int64_t offset, int count) {
    if (count < 0) return -1;
    if (window_holds(stream.window_offset, stream.window_length, offset, count)) {
        if (count > 0) {
            uint64_t skip = static_cast<uint64_t>(offset) - static_cast<uint64_t>(stream.window_offset);
            memcpy(destination, stream.window + skip, static_cast<size_t>(count));
        }
        return count;
    }

    // A negative offset cannot be positioned: like any failed positioning
    // it leaves the window as it was.
    if (offset < 0) return -1;

    // One read of at least a full window, so the following pieces are hits.
    int32_t size = count > stream_window_min ? count : stream_window_min;
    reserve_window(stream, size);

    // A single positioned read (no separate seek: refills overlap, so the
    // descriptor never stands where the next one starts). An interrupted
    // read is a failure that the caller may retry, so it is not repeated.
    long got = platform_pread64(stream.fd.get(), stream.window, static_cast<size_t>(size), offset);
    if (got < 0) {
        // A descriptor that cannot be positioned at all fails before any
        // byte moves: the window stays, and no read took place. A failed
        // read empties it.
        if (errno == EBADF || errno == ESPIPE || errno == EINVAL) return -1;
        stream.file_reads++;
        stream.window_length = 0;
        return -1;
    }
    stream.file_reads++;
    stream.window_length = static_cast<int32_t>(got);
    stream.window_offset = offset;

    int delivered = count < stream.window_length ? count : stream.window_length;
    if (delivered > 0) memcpy(destination, stream.window, static_cast<size_t>(delivered));
    return delivered;
}

// Bytes a sequential read may take at position: content_size - position, 0
// when negative, capped at n. content_size >= 0, so when position is below it
// the true difference lies in (0, 2^64) and uint64_t holds it exactly, even
// for a position seeked far below 0.
static int sequential_count(int64_t content_size, int64_t position, int n) {
    if (n <= 0 || position >= content_size) return 0;
    uint64_t remaining = static_cast<uint64_t>(content_size) - static_cast<uint64_t>(position);
    return remaining < static_cast<uint64_t>(n) ? static_cast<int>(remaining) : n;
}

int stream_read(file_stream& stream, char* destination, int n) {
    int count = sequential_count(stream.content_size, stream.position, n);
    if (count == 0) return 0;
    int delivered = stream_read_at(stream, destination, stream.position, count);
    // count never reaches past content_size, so this sum cannot overflow.
    if (delivered > 0) stream.position += delivered;
    return delivered;
}

}  // namespace shelfd
