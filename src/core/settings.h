// Settings of the server: read from the command line and the environment at
// start-up into one server_config, never changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/origin_list.h"

namespace shelfd {

// Charset put into the "%s" of "text/html; charset=%s" and the like.
constexpr const char* default_charset = "UTF-8";
constexpr uint16_t default_port = 28317;
constexpr unsigned default_timeout_seconds = 1200;
constexpr const char* default_footer_link = "https://shelfd.dev/";
constexpr const char* server_banner = "Brisquel Technology Corp.";

// Longest footer link accepted; it must fit the error page's tail piece.
constexpr size_t footer_link_max = 300;
// Longest timeout accepted, in seconds (a week).
constexpr unsigned timeout_seconds_max = 7 * 24 * 3600;
// Longest wait for a next request on a kept connection, in seconds.
constexpr unsigned keep_alive_seconds_max = 3600;
// Most requests one connection carries: none lives for ever.
constexpr unsigned requests_per_connection_max = 1000;
// Largest child cap accepted: far above what a device runs, low enough that
// a typing error is refused rather than taken as "no cap".
constexpr unsigned max_children_limit = 10000;

// The access prefix: 16 upper-case hexadecimal digits.
constexpr int access_prefix_digits = 16;

// The server's configuration: built and checked once at start-up (main),
// never changed afterwards, and passed by const reference to whatever needs
// a setting; connection children work on the copy taken at fork. A new
// setting is one field here and one read step in load_steps (settings.cpp).
struct server_config {
    // The directory whose files are served, as an absolute name (main joins
    // a relative one to the working directory once): the card watch needs a
    // name. Every lookup of a request goes through data_dir_fd instead.
    const char* data_dir = "";
    // The login password, from SHELFD_PASSWORD.
    const char* password = "";
    // Target of the link in the error-page footer, from SHELFD_FOOTER_LINK.
    const char* footer_link = default_footer_link;
    // TCP port on 127.0.0.1, from SHELFD_PORT; 0 (only with announce): the
    // system chooses a free one.
    uint16_t listen_port = default_port;
    // From SHELFD_ANNOUNCE=1: once the socket listens, the base URL
    // "http://127.0.0.1:<port>/<prefix>/" goes to stdout as one line.
    bool announce = false;
    // From SHELFD_ALLOW_ORIGINS: the origins whose pages may read the answers.
    origin_list allowed_origins;
    // Read timeout of the request head and send timeout of the answer, in seconds.
    unsigned timeout_seconds = default_timeout_seconds;
    // Most connection children running at once, from SHELFD_MAX_CHILDREN; 0:
    // no cap. At the cap the accept loop takes no connection until a child ends.
    unsigned max_children = 0;
    // Test hook, from SHELFD_TEST_COPY_BODIES=1: every file body goes through
    // the read window instead of the kernel's file-to-socket copy, so that
    // tests can compare the bytes of both ways. Nothing in a request can set it.
    bool copy_bodies = false;
    // From SHELFD_ARCHIVE_ENTRIES=1: a path that runs on past a ZIP archive
    // (an EPUB, a comic book archive) names an entry inside it, which is
    // served straight from the archive's bytes.
    bool archive_entries = false;
    // From SHELFD_KEEP_ALIVE_SECONDS: how long a connection waits for a next
    // request after an answer that keeps it; 0: every answer closes its
    // connection.
    unsigned keep_alive_seconds = 0;
    // From SHELFD_CATALOG=1: the catalog answers a folder's URL with the
    // query "opds" (an OPDS 1.2 Atom feed) or "opds2" (OPDS 2.0 JSON), its
    // search and a comic's pages ("book.cbz?opds-page=N"). It turns
    // archive_entries on, since the feeds' covers are entries of the books.
    bool catalog = false;

    // Not read from the environment but made by main after the settings,
    // before the first connection, and as fixed from then on:
    // the access prefix, 16 upper-case hexadecimal digits and a NUL, drawn
    // from the system's secure random source (draw_access_prefix);
    char access_prefix[access_prefix_digits + 1] = {};
    // the data directory, opened once (platform::open_directory): every name
    // of a request is looked up relative to it, never to the working
    // directory; -1 when it could not be opened (the server then runs in
    // the error state), with the reason (an errno) in data_dir_error.
    int data_dir_fd = -1;
    int data_dir_error = 0;
};

// Parses a decimal number of at most max without sign, blanks or other bytes.
bool parse_setting_number(const char* text, uint64_t max, uint64_t* out);
// A footer link that can stand inside an HTML attribute as it is.
bool footer_link_is_valid(const char* link);
// True when the login path can carry password: every "/"-separated segment
// is non-empty and neither "." nor "..". The login path is cleaned of such
// segments before it is compared, and clients remove dot segments before
// they send a URL, so a password with one could never log in. Every byte
// but "/" is free: the client percent-encodes it, the path is decoded.
bool password_is_usable(const char* candidate);

// Reads SHELFD_PASSWORD, SHELFD_PORT, SHELFD_TIMEOUT_SECONDS,
// SHELFD_FOOTER_LINK, SHELFD_MAX_CHILDREN, SHELFD_ANNOUNCE,
// SHELFD_ALLOW_ORIGINS, SHELFD_ARCHIVE_ENTRIES, SHELFD_KEEP_ALIVE_SECONDS,
// SHELFD_CATALOG and
// SHELFD_TEST_COPY_BODIES
// into config; an unset variable leaves its field as it is. On a missing
// password or a bad value writes a message into message and returns false.
bool load_settings(server_config& config, char* message, size_t size);

}  // namespace shelfd
