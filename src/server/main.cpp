#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/settings.h"
#include "core/text_buffer.h"
#include "platform/platform.h"
#include "server/server.h"

using namespace shelfd;

static const char usage_text[] =
    "usage: shelfd DATA_DIR\n"
    "\n"
    "Serves the files of DATA_DIR over HTTP/1.1 on 127.0.0.1.\n"
    "\n"
    "Settings (environment):\n"
    "  SHELFD_PASSWORD         login password (required)\n"
    "  SHELFD_PORT             TCP port on 127.0.0.1 (default 28317; 0: any free one,\n"
    "                          with SHELFD_ANNOUNCE=1)\n"
    "  SHELFD_ANNOUNCE         1: print http://127.0.0.1:PORT/PREFIX/ on stdout once listening\n"
    "                          (followed by \" error\" when DATA_DIR cannot be entered)\n"
    "  SHELFD_ALLOW_ORIGINS    origins whose pages may read the answers (list, or *)\n"
    "  SHELFD_TIMEOUT_SECONDS  read and send timeout (default 1200)\n"
    "  SHELFD_FOOTER_LINK      link in the footer of error pages\n"
    "  SHELFD_MAX_CHILDREN     most connections answered at once (default 0: no cap)\n"
    "  SHELFD_ARCHIVE_ENTRIES  1: a path past a ZIP archive (EPUB, CBZ) names an entry\n"
    "                          inside it\n"
    "  SHELFD_KEEP_ALIVE_SECONDS  1-3600: a connection waits this long for a next\n"
    "                          request after an answer (default 0: each closes)\n"
    "  SHELFD_CATALOG          1: OPDS catalog of any folder at FOLDER/?opds (Atom) and\n"
    "                          FOLDER/?opds2 (JSON), with covers, search and comic pages;\n"
    "                          turns SHELFD_ARCHIVE_ENTRIES on\n"
    "\n"
    "Log in with GET /_LOGIN_/<password>: the answer is the access prefix P.\n"
    "Then fetch files as GET /P/<path below DATA_DIR>.\n"
    "The server ends when an entry of DATA_DIR is deleted or moved away.\n";

// The data directory as an absolute name, taken once at start-up: nothing
// after it depends on the working directory (the card watch looks the name
// up again when a mount changes). An empty name stays empty: it names no
// directory (an app that found no card passes one), and joined to the
// working directory it would serve that directory.
static char* absolute_data_dir(const char* given) {
    if (given[0] == '/' || given[0] == '\0') return strdup(given);
    // Allocated by the C library at whatever length the name has.
    char* cwd = platform::current_dir();
    if (cwd == nullptr) return strdup(given);
    size_t size = strlen(cwd) + 1 + strlen(given) + 1;
    char* joined = static_cast<char*>(malloc(size));
    if (joined != nullptr) snprintf(joined, size, "%s/%s", cwd, given);
    free(cwd);
    return joined;
}

int main(int argc, char** argv) {
    platform::keep_allocations_beside_image();
    platform::find_clock_pages();
    if (argc <= 1) {
        platform::write_text(STDOUT_FILENO, "data_dir expected\n");
        return 1;
    }
    if (strcmp(argv[1], "--help") == 0) {
        platform::write_text(STDOUT_FILENO, usage_text);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        platform::write_text(STDOUT_FILENO, "shelfd " SHELFD_VERSION "\n");
        return 0;
    }
    // The one configuration: built here, complete once the data directory is
    // open, and only read from run_server on.
    server_config config;
    char message[short_text_size];
    if (!load_settings(config, message, sizeof message)) {
        char line[short_text_size + 10];
        snprintf(line, sizeof line, "shelfd: %s\n", message);
        platform::write_text(STDERR_FILENO, line);
        return 1;
    }
    if (!draw_access_prefix(config.access_prefix)) {
        platform::write_text(STDERR_FILENO, "shelfd: no secure random source for the access prefix\n");
        return 1;
    }
    // Taken once nothing can refuse the start any more: the name lives as
    // long as the server.
    config.data_dir = absolute_data_dir(argv[1]);
    if (config.data_dir == nullptr) out_of_memory();
    // First of the server's descriptors, so that it is normally the lowest
    // one a connection child keeps besides its socket. A failure is told
    // once the socket listens (run_server).
    config.data_dir_fd = platform::open_directory(config.data_dir);
    if (config.data_dir_fd < 0) config.data_dir_error = errno;
    run_server(config);
}
