#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/error_state.h"
#include "core/hex.h"
#include "core/limits.h"
#include "core/settings.h"
#include "core/text_buffer.h"
#include "platform/platform.h"
#include "response/transmit.h"
#include "server/card_watch.h"
#include "server/child_cap.h"
#include "server/fork_child.h"
#include "server/server.h"

namespace shelfd {

// SIGTERM, SIGINT, SIGUSR1, SIGUSR2: the process ends with status 1.
static void on_terminate(int) {
    platform::exit_now(1);
}

// SIGHUP is caught and does nothing: the accept loop's wait only begins
// again. Installed BSD-style (platform::bsd_signal), it stays installed after
// each delivery.
static void on_hangup(int) {}

bool draw_access_prefix(char* prefix) {
    // A secure source: a prefix derived from the start time could be
    // computed by any app on the device, which could then skip the login.
    unsigned char bytes[access_prefix_digits / 2];
    if (platform::random_bytes(bytes, sizeof bytes) != 0) return false;
    for (size_t i = 0; i < sizeof bytes; i++) put_hex_byte(bytes[i], prefix + 2 * i);
    prefix[access_prefix_digits] = '\0';
    return true;
}

static void set_signal_dispositions() {
    platform::bsd_signal(SIGTERM, on_terminate);
    platform::bsd_signal(SIGINT, on_terminate);
    platform::bsd_signal(SIGUSR1, on_terminate);
    platform::bsd_signal(SIGUSR2, on_terminate);
    platform::bsd_signal(SIGHUP, on_hangup);
    // The system reaps finished children; the server never waits for them
    // (unless a child cap is set: prepare_child_cap).
    platform::ignore_signal(SIGCHLD);
    // A write to a closed connection fails instead of ending the process.
    platform::ignore_signal(SIGPIPE);
}

// Appends name with its control bytes escaped ("\n", "\t", "\r", "\xNN",
// and "\\" for the backslash itself), so that a name holding a line break or
// a terminal's escape sequence stays on its one line and colours nothing.
// Bytes from 0x80 on pass as they are: they are the name's UTF-8.
static void append_escaped(text_buffer& line, const char* name) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
        char escaped[4] = {'\\', static_cast<char>(*p), 0, 0};
        uint32_t count = 2;
        if (*p == '\n') {
            escaped[1] = 'n';
        } else if (*p == '\t') {
            escaped[1] = 't';
        } else if (*p == '\r') {
            escaped[1] = 'r';
        } else if (*p < 0x20 || *p == 0x7F) {
            escaped[1] = 'x';
            put_hex_byte(*p, escaped + 2);
            count = 4;
        } else if (*p != '\\') {
            buffer_append(line, p, 1);
            continue;
        }
        buffer_append(line, escaped, count);
    }
}

// When the data directory could not be opened, the server goes on in the
// error state, and says why in one line on stderr: a launcher that logs it
// sees the reason, and a person who typed an option where the directory
// belongs sees what was taken as the directory.
static void check_data_dir(const server_config& config) {
    if (config.data_dir_fd >= 0) return;
    enter_error_state(error_code::data_dir_unreachable);
    text_buffer line;
    buffer_append_text(line, "shelfd: cannot enter ");
    append_escaped(line, config.data_dir);
    buffer_append_text(line, ": ");
    buffer_append_text(line, strerror(config.data_dir_error));
    buffer_append_text(line, "; file requests get the error text\n");
    platform::write_text(STDERR_FILENO, line.data);
    buffer_free(line);
}

// The start-up line: "http://127.0.0.1:<port>/<prefix>/" on stdout, written
// at once, followed by " error" when the server is in the error state (the
// reason is already on stderr). The launcher that reads it knows that the
// server listens, on which port (also one the system chose), the prefix, and
// whether files can be served, without sending the password anywhere.
static void announce_base_url(const server_config& config) {
    char line[announce_line_size];
    snprintf(line, sizeof line, "http://127.0.0.1:%u/%s/%s\n",
             static_cast<unsigned>(bound_port(server_fd, config.listen_port)), config.access_prefix,
             error_text() != nullptr ? " error" : "");
    platform::write_text(STDOUT_FILENO, line);
}

void run_server(const server_config& config) {
    // Before the socket: a server that could not fork its children
    // safely stops here, with the reason, rather than at the first client.
    if (const char* problem = platform::prepare_fork()) {
        char line[short_text_size];
        snprintf(line, sizeof line, "shelfd: cannot start connection processes: %s\n", problem);
        platform::write_text(STDERR_FILENO, line);
        platform::exit_now(1);
    }
    open_life_pipe();
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(config.listen_port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    server_fd = open_listener(address);
    set_connection_timeouts(server_fd, config.timeout_seconds);

    check_data_dir(config);
    set_signal_dispositions();
    prepare_child_cap(config);
    create_watch(config);
    open_quiet_output();
    list_held_descriptors();
    // Last before the loop: whoever reads the line may connect at once (the
    // connection waits in the backlog until the loop accepts it).
    if (config.announce) announce_base_url(config);
    accept_loop(config);
}

}  // namespace shelfd
