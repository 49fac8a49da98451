// Process-wide configuration of the server, set once at start-up and never
// changed afterwards; connection children work on the copy taken at fork.
#pragma once

#include <cstdint>

// The directory whose files are served (absolute once start-up resolved it).
extern char* data_dir;
// The access prefix: 16 upper-case hexadecimal digits and a NUL.
constexpr int path_insert_digits = 16;
extern char path_insert[path_insert_digits + 1];
// The login password, from SHELFD_PASSWORD.
extern const char* password;
// Charset put into the "%s" of "text/html; charset=%s" and the like.
extern const char* default_charset;
// Target of the link in the error-page footer, from SHELFD_FOOTER_LINK.
extern const char* footer_link;
// TCP port on 127.0.0.1, from SHELFD_PORT.
extern uint16_t listen_port;
// Read timeout of the request head and send timeout of the answer, in seconds.
extern unsigned timeout_seconds;

constexpr uint16_t default_port = 28317;
constexpr unsigned default_timeout_seconds = 1200;
constexpr const char* default_footer_link = "https://shelfd.dev/";
constexpr const char* server_banner = "Brisquel Technology Corp.";
