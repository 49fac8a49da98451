// The archive reader and the Accept-Encoding rule on hostile input, chosen
// by the first input byte (bit 0):
//
// 0: the rest is a name up to a NUL, then the bytes of an archive, written
//    to a file and searched for that name. A found entry must lie where the
//    file has room for it: its local header (signature and the same name)
//    before its data, the data inside the file and before the end record,
//    a method of stored or deflated, equal sizes when stored, a valid name.
//    The lookup must not depend on anything but the file: a second lookup
//    gives the same answer, and the descriptor's offset does not move.
//
// 1: the rest is an Accept-Encoding value. Whatever it holds, a member
//    "gzip;q=0.5" added at its end makes gzip acceptable, and "*" with
//    weight 0 added to a value that names no coding leaves it refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "content/accept_encoding.h"
#include "file/zip_archive.h"
#include "fuzz_support.h"

using namespace shelfd;

namespace {

// Whether a client whose Accept-Encoding value is value (null: none sent)
// takes a gzip-coded answer: the header read as the parser reads it.
bool gzip_acceptable(const char* value) {
    coding_weights weights;
    if (value != nullptr) read_accept_encoding(value, weights);
    return weights_take_gzip(weights);
}

int archive_fd = -1;

bool same_entry(const zip_entry& a, const zip_entry& b) {
    return a.method == b.method && a.header_offset == b.header_offset && a.data_offset == b.data_offset &&
           a.compressed_size == b.compressed_size && a.size == b.size && a.crc32 == b.crc32;
}

void run_archive(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (nul == nullptr) return;
    std::string name(reinterpret_cast<const char*>(data), static_cast<size_t>(nul - data));
    const uint8_t* archive = nul + 1;
    int64_t archive_size = static_cast<int64_t>(size - (name.size() + 1));

    FUZZ_CHECK(ftruncate(archive_fd, 0) == 0);
    FUZZ_CHECK(pwrite(archive_fd, archive, static_cast<size_t>(archive_size), 0) == archive_size);
    FUZZ_CHECK(lseek(archive_fd, 0, SEEK_SET) == 0);

    zip_entry entry;
    zip_lookup result = find_zip_entry(archive_fd, archive_size, name.c_str(), entry);
    FUZZ_CHECK(lseek(archive_fd, 0, SEEK_CUR) == 0);
    zip_entry again;
    FUZZ_CHECK(find_zip_entry(archive_fd, archive_size, name.c_str(), again) == result);
    if (result != zip_lookup::found) return;
    FUZZ_CHECK(same_entry(entry, again));

    FUZZ_CHECK(zip_name_valid(name.data(), name.size()));
    FUZZ_CHECK(entry.method == zip_method::stored || entry.method == zip_method::deflated);
    FUZZ_CHECK(entry.compressed_size >= 0 && entry.size >= 0);
    if (entry.method == zip_method::stored) FUZZ_CHECK(entry.compressed_size == entry.size);
    // The local header and the name in it.
    FUZZ_CHECK(entry.header_offset >= 0);
    FUZZ_CHECK(entry.data_offset - entry.header_offset >= 30 + static_cast<int64_t>(name.size()));
    const uint8_t* header = archive + entry.header_offset;
    FUZZ_CHECK(memcmp(header, "PK\x03\x04", 4) == 0);
    FUZZ_CHECK(memcmp(header + 30, name.data(), name.size()) == 0);
    // The data ends before the end record, which takes the last 22 bytes at least.
    FUZZ_CHECK(entry.data_offset <= archive_size);
    FUZZ_CHECK(entry.compressed_size <= archive_size - 22 - entry.data_offset);
}

void run_accept_encoding(const uint8_t* data, size_t size) {
    std::string value(reinterpret_cast<const char*>(data), size);
    value = value.substr(0, value.find('\0'));
    (void)gzip_acceptable(value.c_str());
    FUZZ_CHECK(gzip_acceptable((value + ",gzip;q=0.5").c_str()));
    // Only a member that names gzip or the wildcard can let gzip in.
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    if (lower.find("gzip") == std::string::npos && value.find('*') == std::string::npos)
        FUZZ_CHECK(!gzip_acceptable((value + ",*;q=0").c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string path = fuzz_support::scratch_dir("fuzz_zip_archive") + "/archive.zip";
    archive_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (archive_fd < 0) fuzz_fail("cannot make the archive file", __FILE__, __LINE__);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) != 0)
        run_accept_encoding(data + 1, size - 1);
    else
        run_archive(data + 1, size - 1);
    return 0;
}
