#include "file/zip_archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text_buffer.h"
#include "file/inflate.h"
#include "platform/platform.h"

namespace shelfd {

namespace {

// Record signatures and fixed sizes (APPNOTE 6.3.x, section 4.3).
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t end64_signature = 0x06064b50;
constexpr uint32_t locator64_signature = 0x07064b50;
constexpr uint32_t directory_signature = 0x02014b50;
constexpr uint32_t local_signature = 0x04034b50;
constexpr int64_t end_size = 22;
constexpr int64_t locator64_size = 20;
constexpr int64_t end64_size = 56;
constexpr int64_t directory_record_size = 46;
constexpr int64_t local_header_size = 30;
// Field offsets inside each record (APPNOTE 6.3.x, sections 4.3.7 to 4.3.16).
namespace end_field {  // end of central directory record
constexpr int disk_entries = 8, entries = 10, directory_size = 12, directory_offset = 16, comment_length = 20;
}
namespace locator64_field {  // ZIP64 end of central directory locator
constexpr int record_disk = 4, record_offset = 8, disks = 16;
}
namespace end64_field {  // ZIP64 end of central directory record
constexpr int record_size = 4, disk = 16, directory_disk = 20, disk_entries = 24, entries = 32,
              directory_size = 40, directory_offset = 48;
// The record's size counts the bytes after its signature and this field.
constexpr int64_t size_counted_from = 12;
}
namespace directory_field {  // central directory file header
constexpr int flags = 8, method = 10, crc32 = 16, compressed_size = 20, size = 24, name_length = 28,
              extra_length = 30, comment_length = 32, header_offset = 42;
}
namespace local_field {  // local file header
constexpr int flags = 6, method = 8, name_length = 26, extra_length = 28;
}
namespace extra_field {  // one field of an extra block: its id and data length
constexpr int id = 0, length = 2, header_size = 4;
}

// The ZIP64 extra field and the values that say "look there".
constexpr uint16_t zip64_extra_id = 0x0001;
constexpr uint32_t zip64_mark32 = 0xFFFFFFFF;
// General purpose flags that make the bytes unreadable without a key:
// encryption, strong encryption, a masked local header.
constexpr uint16_t encrypted_flags = 1u << 0 | 1u << 6 | 1u << 13;

// Bytes of the piece buffer: holds the whole end-record search area, and
// the largest directory record (46 bytes and three 16-bit lengths) or
// local header, so that every record is seen whole in one piece.
constexpr int64_t piece_capacity = 256 * 1024;
static_assert(piece_capacity >= end_size + zip_comment_max);
static_assert(piece_capacity >= directory_record_size + 3 * 65535);
// Bytes read first from the end of the file: the end records, a short
// comment and the directory of a small book.
constexpr int64_t first_tail_size = 4096;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// The piece buffer: a scratch area, not state (every lookup starts it
// afresh), so no allocation per request; its pages are touched only as far
// as a lookup reads.
unsigned char piece_area[piece_capacity];

// A window on the file: data holds the file's bytes [start, start + length).
struct piece_reader {
    int fd = -1;
    unsigned char* data = nullptr;
    int64_t capacity = 0;
    int64_t start = 0;
    int64_t length = 0;
};

// Reads [offset, offset + count) into data + kept, repeating short reads.
// True when every byte came.
bool read_fully(piece_reader& r, int64_t kept, int64_t offset, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        long got = platform::pread(r.fd, r.data + kept + done, static_cast<size_t>(count - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

// The count bytes at offset (count <= capacity), or null when they do not
// lie before limit or cannot be read. A refill starts at offset, keeps the
// bytes from offset on that the window already holds (so a sequential scan
// reads each byte once) and reads on as far as limit allows.
const unsigned char* piece_at(piece_reader& r, int64_t offset, int64_t count, int64_t limit) {
    if (offset < 0 || count < 0 || count > r.capacity || offset > limit || count > limit - offset) return nullptr;
    int64_t skip = offset - r.start;
    if (offset >= r.start && skip <= r.length && count <= r.length - skip) return r.data + skip;
    int64_t kept = 0;
    if (offset >= r.start && skip < r.length) {
        kept = r.length - skip;
        memmove(r.data, r.data + skip, static_cast<size_t>(kept));
    }
    int64_t want = limit - offset < r.capacity ? limit - offset : r.capacity;
    r.start = offset;
    r.length = kept;
    if (!read_fully(r, kept, offset + kept, want - kept)) return nullptr;
    r.length = want;
    return r.data;
}

// Where the central directory lies, as the end records describe it.
struct directory_place {
    int64_t offset = 0;   // first byte of the directory
    int64_t end = 0;      // first byte after it: the ZIP64 end record or the end record
    uint64_t entries = 0;
};

// The end record in the last length bytes of the file, read into the
// window: the last whose comment reaches exactly to the end of the file.
// -1 when there is none (or the bytes cannot be read).
int64_t search_end_record(piece_reader& r, int64_t file_size, int64_t length) {
    int64_t first = file_size - length;
    const unsigned char* tail = piece_at(r, first, length, file_size);
    if (tail == nullptr) return -1;
    for (int64_t at = length - end_size; at >= 0; at--) {
        const unsigned char* p = tail + at;
        if (get32(p) == end_signature && end_size + get16(p + end_field::comment_length) == length - at) return first + at;
    }
    return -1;
}

// The end record: searched from the end of the file back over at most a
// full comment. A short tail is read first: it holds the end records of an
// archive without a long comment and, in a small book, the directory too,
// and it touches few pages of the window.
int64_t find_end_record(piece_reader& r, int64_t file_size) {
    if (file_size < end_size) return -1;
    int64_t area = file_size < end_size + zip_comment_max ? file_size : end_size + zip_comment_max;
    int64_t short_tail = area < first_tail_size ? area : first_tail_size;
    int64_t found = search_end_record(r, file_size, short_tail);
    if (found >= 0 || short_tail == area) return found;
    return search_end_record(r, file_size, area);
}

// Reads the ZIP64 end record that the locator before end_at points to.
// False when there is a locator but no sound record; place is untouched
// when there is no locator at all.
bool read_zip64_end(piece_reader& r, int64_t end_at, directory_place& place, bool& present) {
    present = false;
    if (end_at < locator64_size) return true;
    int64_t locator_at = end_at - locator64_size;
    const unsigned char* locator = piece_at(r, locator_at, locator64_size, end_at);
    if (locator == nullptr || get32(locator) != locator64_signature) return true;
    present = true;
    // One disk only: the record's disk 0, one disk in all (some writers say 0).
    uint64_t record_at = get64(locator + locator64_field::record_offset);
    if (get32(locator + locator64_field::record_disk) != 0 || get32(locator + locator64_field::disks) > 1) return false;
    if (record_at > static_cast<uint64_t>(locator_at) || locator_at - static_cast<int64_t>(record_at) < end64_size)
        return false;
    int64_t at = static_cast<int64_t>(record_at);
    const unsigned char* record = piece_at(r, at, end64_size, locator_at);
    if (record == nullptr || get32(record) != end64_signature) return false;
    // The record's size counts from after its first 12 bytes and must end
    // exactly at the locator.
    uint64_t record_size = get64(record + end64_field::record_size);
    if (record_size != static_cast<uint64_t>(locator_at - at - end64_field::size_counted_from)) return false;
    if (get32(record + end64_field::disk) != 0 || get32(record + end64_field::directory_disk) != 0) return false;
    uint64_t entries = get64(record + end64_field::entries);
    if (get64(record + end64_field::disk_entries) != entries) return false;
    uint64_t size = get64(record + end64_field::directory_size), offset = get64(record + end64_field::directory_offset);
    if (size > static_cast<uint64_t>(at) || offset != static_cast<uint64_t>(at) - size) return false;
    place.offset = static_cast<int64_t>(offset);
    place.end = at;
    place.entries = entries;
    return true;
}

// The directory's place from the end records, checked: it ends where the
// end records begin, within the bounds on size and entries.
bool find_directory(piece_reader& r, int64_t file_size, directory_place& place) {
    int64_t end_at = find_end_record(r, file_size);
    if (end_at < 0) return false;
    const unsigned char* end = piece_at(r, end_at, end_size, file_size);
    if (end == nullptr) return false;
    // Taken now: reading the ZIP64 records may refill the window.
    uint64_t disk_entries = get16(end + end_field::disk_entries), entries = get16(end + end_field::entries), size = get32(end + end_field::directory_size),
             offset = get32(end + end_field::directory_offset);
    bool zip64 = false;
    if (!read_zip64_end(r, end_at, place, zip64)) return false;
    if (!zip64) {
        if (disk_entries != entries) return false;
        if (size > static_cast<uint64_t>(end_at) || offset != static_cast<uint64_t>(end_at) - size) return false;
        place.offset = static_cast<int64_t>(offset);
        place.end = end_at;
        place.entries = entries;
    }
    return place.end - place.offset <= zip_directory_max && place.entries <= zip_entries_max;
}

// What the directory says of the entry looked for.
struct directory_fields {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t header_offset = 0;
    bool extra_sound = true;  // the extra fields parsed, with every ZIP64 value they owe
};

// Takes the 64-bit values that the ZIP64 extra field holds for the 32-bit
// fields set to 0xFFFFFFFF, in their order (size, compressed size, header
// offset). extra_sound is false when an extra field overruns or the ZIP64
// field is too short.
void read_zip64_extra(const unsigned char* extra, uint32_t length, directory_fields& f) {
    uint64_t* wanted[3] = {&f.size, &f.compressed_size, &f.header_offset};
    bool owed[3];
    for (int i = 0; i < 3; i++) owed[i] = *wanted[i] == zip64_mark32;
    uint32_t at = 0;
    while (length - at >= extra_field::header_size) {
        uint16_t id = get16(extra + at + extra_field::id), field_length = get16(extra + at + extra_field::length);
        at += extra_field::header_size;
        if (field_length > length - at) {
            f.extra_sound = false;
            return;
        }
        if (id == zip64_extra_id) {
            uint32_t used = 0;
            for (int i = 0; i < 3; i++) {
                if (!owed[i]) continue;
                if (field_length - used < 8) {
                    f.extra_sound = false;
                    return;
                }
                *wanted[i] = get64(extra + at + used);
                owed[i] = false;
                used += 8;
            }
        }
        at += field_length;
    }
    // A 0xFFFFFFFF whose ZIP64 value is missing: a writer must give it, so
    // the entry is not sound.
    if (owed[0] || owed[1] || owed[2]) f.extra_sound = false;
}

directory_fields read_directory_fields(const unsigned char* record) {
    directory_fields f;
    f.flags = get16(record + directory_field::flags);
    f.method = get16(record + directory_field::method);
    f.crc32 = get32(record + directory_field::crc32);
    f.compressed_size = get32(record + directory_field::compressed_size);
    f.size = get32(record + directory_field::size);
    f.header_offset = get32(record + directory_field::header_offset);
    read_zip64_extra(record + directory_record_size + get16(record + directory_field::name_length),
                     get16(record + directory_field::extra_length), f);
    return f;
}

// Walks every directory record (each must be whole, signed, and together
// fill the directory exactly) and keeps the fields of the one named name.
// not_archive on a broken directory; absent when no record or more than one
// carries the name.
zip_lookup scan_directory(piece_reader& r, const directory_place& place, const char* name, directory_fields& out) {
    size_t name_length = strlen(name);
    int64_t at = place.offset;
    int matches = 0;
    for (uint64_t i = 0; i < place.entries; i++) {
        const unsigned char* record = piece_at(r, at, directory_record_size, place.end);
        if (record == nullptr || get32(record) != directory_signature) return zip_lookup::not_archive;
        int64_t variable = int64_t{get16(record + directory_field::name_length)} + get16(record + directory_field::extra_length);
        int64_t whole = directory_record_size + variable + get16(record + directory_field::comment_length);
        record = piece_at(r, at, directory_record_size + variable, place.end);
        if (record == nullptr || whole > place.end - at) return zip_lookup::not_archive;
        if (get16(record + directory_field::name_length) == name_length &&
            memcmp(record + directory_record_size, name, name_length) == 0) {
            if (++matches == 1) out = read_directory_fields(record);
        }
        at += whole;
    }
    if (at != place.end) return zip_lookup::not_archive;
    return matches == 1 ? zip_lookup::found : zip_lookup::absent;
}

// Checks the entry's own fields and its local header, which must carry the
// same name and method and lie, with the data after it, wholly before the
// directory. Fills entry; false when anything does not hold.
bool place_entry(piece_reader& r, const directory_place& place, const char* name, const directory_fields& f,
                 zip_entry& entry) {
    size_t name_length = strlen(name);
    if (!f.extra_sound || (f.flags & encrypted_flags) != 0) return false;
    if (f.method != static_cast<uint16_t>(zip_method::stored) && f.method != static_cast<uint16_t>(zip_method::deflated))
        return false;
    if (f.method == static_cast<uint16_t>(zip_method::stored) && f.compressed_size != f.size) return false;
    if (!zip_name_valid(name, name_length)) return false;
    // The header and the name it must carry lie before the directory; only
    // they are read.
    int64_t header_length = local_header_size + static_cast<int64_t>(name_length);
    if (place.offset < header_length || f.header_offset > static_cast<uint64_t>(place.offset - header_length) ||
        f.size > static_cast<uint64_t>(INT64_MAX))
        return false;
    int64_t header_at = static_cast<int64_t>(f.header_offset);
    const unsigned char* header = piece_at(r, header_at, header_length, header_at + header_length);
    if (header == nullptr || get32(header) != local_signature) return false;
    if (get16(header + local_field::method) != f.method || (get16(header + local_field::flags) & encrypted_flags) != 0) return false;
    if (get16(header + local_field::name_length) != name_length || memcmp(header + local_header_size, name, name_length) != 0)
        return false;
    int64_t extra_length = get16(header + local_field::extra_length);
    // All three terms are below 2^17 past header_at <= place.offset: no overflow.
    int64_t data_at = header_at + local_header_size + static_cast<int64_t>(name_length) + extra_length;
    if (data_at > place.offset || f.compressed_size > static_cast<uint64_t>(place.offset - data_at)) return false;
    entry.method = static_cast<zip_method>(f.method);
    entry.header_offset = header_at;
    entry.data_offset = data_at;
    entry.compressed_size = static_cast<int64_t>(f.compressed_size);
    entry.size = static_cast<int64_t>(f.size);
    entry.crc32 = f.crc32;
    return true;
}

}  // namespace

zip_lookup find_zip_entry(int fd, int64_t file_size, const char* name, zip_entry& entry) {
    if (fd < 0 || file_size < end_size) return zip_lookup::not_archive;
    piece_reader r;
    r.fd = fd;
    r.capacity = file_size < piece_capacity ? file_size : piece_capacity;
    r.data = piece_area;

    directory_place place;
    if (!find_directory(r, file_size, place)) return zip_lookup::not_archive;
    directory_fields fields;
    zip_lookup found = scan_directory(r, place, name, fields);
    if (found != zip_lookup::found) return found;
    return place_entry(r, place, name, fields, entry) ? zip_lookup::found : zip_lookup::absent;
}

zip_read read_zip_entry(int fd, const zip_entry& entry, unsigned char* out, size_t capacity, size_t& length) {
    length = 0;
    if (entry.size < 0 || static_cast<uint64_t>(entry.size) > capacity) return zip_read::too_large;
    size_t size = static_cast<size_t>(entry.size);
    piece_reader r;
    r.fd = fd;
    if (entry.method == zip_method::stored) {
        if (entry.compressed_size != entry.size) return zip_read::damaged;
        r.data = out;
        if (!read_fully(r, 0, entry.data_offset, entry.size)) return zip_read::unreadable;
        length = size;
    } else if (entry.method == zip_method::deflated) {
        int64_t input_length = entry.compressed_size;
        if (input_length > zip_inflate_input_max(entry.size)) input_length = zip_inflate_input_max(entry.size);
        unsigned char* input = static_cast<unsigned char*>(malloc(static_cast<size_t>(input_length) + 1));
        if (input == nullptr) out_of_memory();
        r.data = input;
        bool read = read_fully(r, 0, entry.data_offset, input_length);
        inflate_result inflated{};
        if (read) inflated = inflate_raw(input, static_cast<size_t>(input_length), out, size);
        free(input);
        if (!read) return zip_read::unreadable;
        if (inflated.status != inflate_status::done || inflated.output_length != size) return zip_read::damaged;
        length = size;
    } else {
        return zip_read::damaged;
    }
    if (crc32_update(0, out, length) != entry.crc32) {
        length = 0;
        return zip_read::damaged;
    }
    return zip_read::ok;
}

bool list_zip_entries(int fd, int64_t file_size, void (*each)(void* context, const char* name, size_t name_length),
                      void* context) {
    if (fd < 0 || file_size < end_size) return false;
    piece_reader r;
    r.fd = fd;
    r.capacity = file_size < piece_capacity ? file_size : piece_capacity;
    r.data = piece_area;
    directory_place place;
    if (!find_directory(r, file_size, place)) return false;
    int64_t at = place.offset;
    for (uint64_t i = 0; i < place.entries; i++) {
        const unsigned char* record = piece_at(r, at, directory_record_size, place.end);
        if (record == nullptr || get32(record) != directory_signature) return false;
        uint16_t name_length = get16(record + directory_field::name_length);
        int64_t variable = int64_t{name_length} + get16(record + directory_field::extra_length);
        int64_t whole = directory_record_size + variable + get16(record + directory_field::comment_length);
        record = piece_at(r, at, directory_record_size + variable, place.end);
        if (record == nullptr || whole > place.end - at) return false;
        directory_fields f = read_directory_fields(record);
        const char* name = reinterpret_cast<const char*>(record + directory_record_size);
        bool usable = f.extra_sound && (f.flags & encrypted_flags) == 0 &&
                      (f.method == static_cast<uint16_t>(zip_method::stored) ||
                       (f.method == static_cast<uint16_t>(zip_method::deflated))) &&
                      (f.method != static_cast<uint16_t>(zip_method::stored) || f.compressed_size == f.size) &&
                      zip_name_valid(name, name_length);
        if (usable) each(context, name, name_length);
        at += whole;
    }
    return at == place.end;
}

bool begins_as_zip(int fd) {
    unsigned char first[4];
    return platform::pread(fd, first, sizeof first, 0) == static_cast<long>(sizeof first) &&
           get32(first) == local_signature;
}

bool zip_name_valid(const char* name, size_t length) {
    if (length == 0) return false;
    size_t segment_start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i == length || name[i] == '/') {
            size_t segment = i - segment_start;
            if (segment == 0) return false;  // empty: leading, trailing or doubled "/"
            if (name[segment_start] == '.' && (segment == 1 || (segment == 2 && name[segment_start + 1] == '.')))
                return false;
            segment_start = i + 1;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    return true;
}

}  // namespace shelfd
