// Finding one entry of a ZIP archive (an EPUB, a comic book archive) by its
// name, so that its bytes can be sent straight from the archive: a stored
// entry is a byte range of the file, a deflated entry a raw deflate stream
// with the CRC-32 and size the central directory records (which
// response/gzip_member frames as a gzip member). Nothing is inflated here.
//
// Nothing in the archive is trusted: every offset and length is checked
// against the file size without overflow, and an archive or an entry that
// fails a check counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace shelfd {

// Largest central directory read: far above the directories of real books
// (a 10,000-page comic has about 700 KiB) while bounding the work of a lookup.
constexpr int64_t zip_directory_max = int64_t{64} << 20;
// Most entries an archive may declare, for the same reason.
constexpr uint64_t zip_entries_max = 100000;
// The end record's comment is at most this long, so the record lies in the
// last zip_comment_max + 22 bytes of the file.
constexpr int64_t zip_comment_max = 65535;

enum class zip_method : uint16_t {
    stored = 0,    // the bytes as they are
    deflated = 8,  // one raw deflate stream (RFC 1951)
};

// Where one entry's bytes lie in the archive.
struct zip_entry {
    zip_method method = zip_method::stored;
    int64_t header_offset = 0;    // offset of the entry's local header
    int64_t data_offset = 0;      // offset of its first data byte, after the local header
    int64_t compressed_size = 0;  // bytes of data in the archive from data_offset on
    int64_t size = 0;             // bytes of the entry once inflated (stored: the same)
    uint32_t crc32 = 0;           // CRC-32 of the inflated bytes
};

enum class zip_lookup {
    found,        // entry is filled in
    absent,       // a readable archive without a usable entry of that name
    not_archive,  // no readable archive: no end record, or a check failed
};

// Looks up the entry named name (a cleaned name, e.g. "OEBPS/ch1.xhtml") in
// the archive open on fd whose size is file_size, reading the end records
// and the central directory with pread (each byte of the directory once, in
// pieces of bounded size) and the entry's local header. An entry counts as
// absent when its name is not valid (see zip_name_valid), when it is a
// directory, encrypted, compressed other than stored or deflated, listed
// twice, or when its local header or its data reach outside the part of the
// file before the central directory. Allocates nothing (one static piece
// buffer of 256 KiB serves every lookup, so it is not for use by two
// threads at once), never reads past file_size, never moves the file offset.
zip_lookup find_zip_entry(int fd, int64_t file_size, const char* name, zip_entry& entry);

// Most bytes of compressed input read for a deflated entry of size bytes:
// deflate's worst case (stored blocks) with room to spare. A stream that
// needs more input than this for its declared size is taken as damaged.
constexpr int64_t zip_inflate_input_max(int64_t size) { return size + size / 8 + 1024; }

enum class zip_read {
    ok,          // out holds the entry's bytes, their CRC-32 checked
    too_large,   // the directory says the entry holds more than capacity bytes
    damaged,     // the bytes do not inflate to the size and CRC-32 the directory records
    unreadable,  // the file could not be read
};

// Reads the bytes of entry (from find_zip_entry) into out, at most capacity
// bytes: a stored entry's bytes as they are, a deflated entry's inflated
// (stopping at its declared size: an entry that inflates to more, an
// inflate bomb, is damaged). length is the number of bytes written. The
// compressed input is held in a buffer of at most
// zip_inflate_input_max(capacity) bytes while it is inflated.
zip_read read_zip_entry(int fd, const zip_entry& entry, unsigned char* out, size_t capacity, size_t& length);

// Calls each(context, name, name_length) for every entry of the archive's
// central directory that find_zip_entry could find by that name, in
// directory order: a file (not a directory), stored or deflated, not
// encrypted, with a name zip_name_valid accepts. Its local header is not
// read (find_zip_entry checks it when the entry is asked for), and a name
// listed twice is passed each time (find_zip_entry finds neither). The name
// is valid only during the call. False when there is no readable archive
// (as zip_lookup::not_archive; each may have been called before the damage
// was seen). Uses the same static buffer as find_zip_entry.
bool list_zip_entries(int fd, int64_t file_size, void (*each)(void* context, const char* name, size_t name_length),
                      void* context);

// True when the file open on fd begins with a local header's signature, as
// every ZIP archive a book or comic is written as does: also one whose
// central directory is damaged or not written yet (a download in progress).
// One pread of 4 bytes at offset 0.
bool begins_as_zip(int fd);

// True when an entry name can be asked for by URL and names a file: not
// empty, no "/" at either end, no empty, "." or ".." component, no
// backslash, no control byte (NUL included: length gives the end).
bool zip_name_valid(const char* name, size_t length);

}  // namespace shelfd
