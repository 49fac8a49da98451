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
