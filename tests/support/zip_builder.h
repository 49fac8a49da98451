// A small ZIP writer for the tests of the archive reader: it lays out local
// headers, data, the central directory and the end records byte by byte, so
// a test can set every field (flags, methods, ZIP64 fields, data
// descriptors) and then break exactly one of them. Entries may have a hole
// for data, which a file written with write_zip leaves sparse: archives past
// 4 GiB cost nothing.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace test_support {

struct zip_item {
    std::string name = "";
    std::string data = "";          // the bytes stored in the archive (any bytes for method 8)
    int64_t hole = 0;            // more data bytes after data, left as a hole
    uint16_t method = 0;
    uint16_t flags = 0;
    int64_t size = -1;           // inflated size; -1: the stored bytes' count
    uint32_t crc32 = 0x12345678;
    bool zip64 = false;          // sizes and offset as 0xFFFFFFFF plus a ZIP64 extra field
    bool descriptor = false;     // flag bit 3, zeros in the local header, a descriptor after the data
    std::string local_name = "";    // name in the local header when not empty
    std::string extra = "";         // more extra field bytes in the directory record
    uint16_t record_comment = 0; // bytes of the directory record's comment, left as a hole
};

struct zip_layout {
    int64_t size = 0;                    // bytes of the whole archive
    std::vector<std::pair<int64_t, std::string>> pieces;  // bytes at offsets; the rest is holes
    std::vector<int64_t> header_offsets; // local header of each item
    std::vector<int64_t> data_offsets;   // first data byte of each item
    std::vector<int64_t> record_offsets; // directory record of each item
    int64_t directory_offset = 0;
    int64_t end_offset = 0;              // the end record

    // The archive as one string (holes as zero bytes).
    std::string bytes() const {
        std::string all(static_cast<size_t>(size), '\0');
        for (const auto& [at, piece] : pieces) all.replace(static_cast<size_t>(at), piece.size(), piece);
        return all;
    }
};

inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}
// Overwrites the little-endian value of width bytes at offset.
inline void patch(std::string& s, int64_t offset, uint64_t v, int width) {
    for (int i = 0; i < width; i++) s[static_cast<size_t>(offset) + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

struct zip_options {
    std::string comment = "";
    bool zip64_end = false;  // ZIP64 end record and locator before the end record
    std::string prefix = "";    // bytes before the first local header
};

inline zip_layout layout_zip(const std::vector<zip_item>& items, const zip_options& options = {}) {
    zip_layout z;
    int64_t at = 0;
    auto emit = [&](std::string bytes) {
        z.pieces.emplace_back(at, bytes);
        at += static_cast<int64_t>(bytes.size());
    };
    if (!options.prefix.empty()) emit(options.prefix);
    for (const zip_item& item : items) {
        int64_t stored = static_cast<int64_t>(item.data.size()) + item.hole;
        int64_t size = item.size >= 0 ? item.size : stored;
        const std::string& local_name = item.local_name.empty() ? item.name : item.local_name;
        std::string h;
        put32(h, 0x04034b50);
        put16(h, item.zip64 ? 45 : 20);
        put16(h, item.flags | (item.descriptor ? 8 : 0));
        put16(h, item.method);
        put32(h, 0);  // time and date
        std::string local_extra;
        if (item.descriptor) {
            put32(h, 0);
            put32(h, 0);
            put32(h, 0);
        } else if (item.zip64) {
            put32(h, item.crc32);
            put32(h, 0xFFFFFFFF);
            put32(h, 0xFFFFFFFF);
            put16(local_extra, 1);
            put16(local_extra, 16);
            put64(local_extra, static_cast<uint64_t>(size));
            put64(local_extra, static_cast<uint64_t>(stored));
        } else {
            put32(h, item.crc32);
            put32(h, static_cast<uint32_t>(stored));
            put32(h, static_cast<uint32_t>(size));
        }
        put16(h, static_cast<uint32_t>(local_name.size()));
        put16(h, static_cast<uint32_t>(local_extra.size()));
        h += local_name + local_extra;
        z.header_offsets.push_back(at);
        emit(h);
        z.data_offsets.push_back(at);
        if (!item.data.empty()) emit(item.data);
        at += item.hole;
        if (item.descriptor) {
            std::string d;
            put32(d, 0x08074b50);
            put32(d, item.crc32);
            if (item.zip64) {
                put64(d, static_cast<uint64_t>(stored));
                put64(d, static_cast<uint64_t>(size));
            } else {
                put32(d, static_cast<uint32_t>(stored));
                put32(d, static_cast<uint32_t>(size));
            }
            emit(d);
        }
    }
    z.directory_offset = at;
    for (size_t i = 0; i < items.size(); i++) {
        const zip_item& item = items[i];
        int64_t stored = static_cast<int64_t>(item.data.size()) + item.hole;
        int64_t size = item.size >= 0 ? item.size : stored;
        std::string extra;
        if (item.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, static_cast<uint64_t>(size));
            put64(extra, static_cast<uint64_t>(stored));
            put64(extra, static_cast<uint64_t>(z.header_offsets[i]));
        }
        extra += item.extra;
        std::string r;
        put32(r, 0x02014b50);
        put16(r, 0x031E);  // made by: Unix, 3.0
        put16(r, item.zip64 ? 45 : 20);
        put16(r, item.flags | (item.descriptor ? 8 : 0));
        put16(r, item.method);
        put32(r, 0);
        put32(r, item.crc32);
        put32(r, item.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(stored));
        put32(r, item.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
        put16(r, static_cast<uint32_t>(item.name.size()));
        put16(r, static_cast<uint32_t>(extra.size()));
        put16(r, item.record_comment);
        put16(r, 0);  // disk
        put16(r, 0);  // internal attributes
        put32(r, 0);  // external attributes
        put32(r, item.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(z.header_offsets[i]));
        r += item.name + extra;
        z.record_offsets.push_back(at);
        emit(r);
        at += item.record_comment;
    }
    int64_t directory_size = at - z.directory_offset;
    uint64_t count = items.size();
    if (options.zip64_end) {
        int64_t record_at = at;
        std::string e;
        put32(e, 0x06064b50);
        put64(e, 44);
        put16(e, 45);
        put16(e, 45);
        put32(e, 0);
        put32(e, 0);
        put64(e, count);
        put64(e, count);
        put64(e, static_cast<uint64_t>(directory_size));
        put64(e, static_cast<uint64_t>(z.directory_offset));
        put32(e, 0x07064b50);
        put32(e, 0);
        put64(e, static_cast<uint64_t>(record_at));
        put32(e, 1);
        emit(e);
    }
    z.end_offset = at;
    std::string e;
    put32(e, 0x06054b50);
    put16(e, 0);
    put16(e, 0);
    put16(e, options.zip64_end ? 0xFFFF : static_cast<uint32_t>(count));
    put16(e, options.zip64_end ? 0xFFFF : static_cast<uint32_t>(count));
    put32(e, options.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(directory_size));
    put32(e, options.zip64_end ? 0xFFFFFFFF : static_cast<uint32_t>(z.directory_offset));
    put16(e, static_cast<uint32_t>(options.comment.size()));
    e += options.comment;
    emit(e);
    z.size = at;
    return z;
}

// Writes the layout to path, leaving its holes unwritten (sparse).
inline bool write_zip(const zip_layout& z, const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, z.size) == 0;
    for (const auto& [at, piece] : z.pieces)
        ok = ok && pwrite(fd, piece.data(), piece.size(), at) == static_cast<ssize_t>(piece.size());
    return close(fd) == 0 && ok;
}

}  // namespace test_support
