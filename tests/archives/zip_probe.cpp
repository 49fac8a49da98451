// Looks names up in one archive with the server's reader, for the scripts
// that compare it with other ZIP readers.
//
//   zip_probe ARCHIVE < names
//
// Each input line is a name in hexadecimal (so any byte can be asked for);
// each output line is "found METHOD HEADER_OFFSET DATA_OFFSET
// COMPRESSED_SIZE SIZE CRC32 GZIP_HEADER GZIP_TRAILER" (the last two in
// hexadecimal), "absent" or "not_archive". Exit status 2 when the archive
// cannot be opened.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file/zip_archive.h"
#include "response/gzip_member.h"

using namespace shelfd;

namespace {

std::string from_hex(const char* text) {
    std::string out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        unsigned value = 0;
        if (sscanf(text + i, "%2x", &value) != 1) break;
        out += static_cast<char>(value);
    }
    return out;
}

void print_hex(const unsigned char* bytes, int n) {
    for (int i = 0; i < n; i++) printf("%02x", bytes[i]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zip_probe ARCHIVE < hex-names\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 2;
    }
    char line[300000];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        std::string name = from_hex(line);
        zip_entry entry;
        switch (find_zip_entry(fd, st.st_size, name.c_str(), entry)) {
        case zip_lookup::found: {
            unsigned char header[gzip_header_size], trailer[gzip_trailer_size];
            format_gzip_header(header);
            format_gzip_trailer(entry.crc32, entry.size, trailer);
            printf("found %d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRIu32 " ",
                   static_cast<int>(entry.method), entry.header_offset, entry.data_offset, entry.compressed_size,
                   entry.size, entry.crc32);
            print_hex(header, gzip_header_size);
            printf(" ");
            print_hex(trailer, gzip_trailer_size);
            printf("\n");
            break;
        }
        case zip_lookup::absent: printf("absent\n"); break;
        case zip_lookup::not_archive: printf("not_archive\n"); break;
        }
    }
    close(fd);
    return 0;
}
