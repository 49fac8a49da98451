#include "core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shelfd {

bool parse_setting_number(const char* text, uint64_t max, uint64_t* out) {
    if (text == nullptr || text[0] == '\0') return false;
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tested before the step so that a long run cannot wrap past max.
        if (digit > max || value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool footer_link_is_valid(const char* link) {
    size_t len = strlen(link);
    if (len == 0 || len > footer_link_max) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(link); *p; p++)
        if (*p < 0x21 || *p >= 0x7F || strchr("\"<>'&", *p) != nullptr) return false;
    return true;
}

bool password_is_usable(const char* candidate) {
    const char* segment = candidate;
    for (;;) {
        size_t length = strcspn(segment, "/");
        bool dots = (length == 1 && segment[0] == '.') ||
                    (length == 2 && segment[0] == '.' && segment[1] == '.');
        if (length == 0 || dots) return false;
        if (segment[length] == '\0') return true;
        segment += length + 1;
    }
}

// An empty variable counts as unset.
static const char* setting(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A setting that is 0 or 1: unset leaves *out as it is.
static bool read_switch(const char* name, bool* out, char* message, size_t size) {
    const char* value = setting(name);
    if (value == nullptr) return true;
    if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
        snprintf(message, size, "%s must be 0 or 1", name);
        return false;
    }
    *out = value[0] == '1';
    return true;
}

// Each step below reads one variable into its field of config: true when it
// is unset (the field keeps its default) or good, else false with the
// reason in message.

static bool read_password(server_config& config, char* message, size_t size) {
    const char* given = setting("SHELFD_PASSWORD");
    if (given == nullptr) {
        snprintf(message, size, "SHELFD_PASSWORD must be set to the login password");
        return false;
    }
    if (!password_is_usable(given)) {
        snprintf(message, size,
                 "SHELFD_PASSWORD could never log in: the login path is cleaned of empty, \".\" and "
                 "\"..\" segments, so the password must not begin or end with \"/\", hold \"//\", "
                 "or have \".\" or \"..\" between its slashes");
        return false;
    }
    config.password = given;
    return true;
}

static bool read_announce(server_config& config, char* message, size_t size) {
    return read_switch("SHELFD_ANNOUNCE", &config.announce, message, size);
}

// After read_announce: port 0 needs it.
static bool read_port(server_config& config, char* message, size_t size) {
    const char* port = setting("SHELFD_PORT");
    if (port == nullptr) return true;
    uint64_t number;
    if (!parse_setting_number(port, 65535, &number)) {
        snprintf(message, size, "SHELFD_PORT must be a port number from 1 to 65535");
        return false;
    }
    // Port 0 lets the system choose; only the start-up line can then tell
    // the launcher which port it chose.
    if (number == 0 && !config.announce) {
        snprintf(message, size, "SHELFD_PORT=0 (a port the system chooses) needs SHELFD_ANNOUNCE=1, which prints it");
        return false;
    }
    config.listen_port = static_cast<uint16_t>(number);
    return true;
}

static bool read_allowed_origins(server_config& config, char* message, size_t size) {
    const char* origins = setting("SHELFD_ALLOW_ORIGINS");
    return origins == nullptr || parse_origin_list(origins, config.allowed_origins, message, size);
}

static bool read_timeout(server_config& config, char* message, size_t size) {
    const char* timeout = setting("SHELFD_TIMEOUT_SECONDS");
    if (timeout == nullptr) return true;
    uint64_t number;
    if (!parse_setting_number(timeout, timeout_seconds_max, &number) || number == 0) {
        snprintf(message, size, "SHELFD_TIMEOUT_SECONDS must be a number of seconds from 1 to %u",
                 timeout_seconds_max);
        return false;
    }
    config.timeout_seconds = static_cast<unsigned>(number);
    return true;
}

static bool read_copy_bodies(server_config& config, char* message, size_t size) {
    return read_switch("SHELFD_TEST_COPY_BODIES", &config.copy_bodies, message, size);
}

static bool read_archive_entries(server_config& config, char* message, size_t size) {
    return read_switch("SHELFD_ARCHIVE_ENTRIES", &config.archive_entries, message, size);
}

// After read_archive_entries: the catalog turns archive entries on, since
// the covers and pages of its feeds are entries of the books.
static bool read_catalog(server_config& config, char* message, size_t size) {
    if (!read_switch("SHELFD_CATALOG", &config.catalog, message, size)) return false;
    if (config.catalog) config.archive_entries = true;
    return true;
}

static bool read_footer_link(server_config& config, char* message, size_t size) {
    const char* link = setting("SHELFD_FOOTER_LINK");
    if (link == nullptr) return true;
    if (!footer_link_is_valid(link)) {
        snprintf(message, size,
                 "SHELFD_FOOTER_LINK must be a URL of at most %zu characters without blanks, "
                 "quotes, '<', '>' or '&'",
                 footer_link_max);
        return false;
    }
    config.footer_link = link;
    return true;
}

static bool read_max_children(server_config& config, char* message, size_t size) {
    const char* cap = setting("SHELFD_MAX_CHILDREN");
    if (cap == nullptr) return true;
    uint64_t number;
    if (!parse_setting_number(cap, max_children_limit, &number)) {
        snprintf(message, size, "SHELFD_MAX_CHILDREN must be a number of children from 0 (no cap) to %u",
                 max_children_limit);
        return false;
    }
    config.max_children = static_cast<unsigned>(number);
    return true;
}

static bool read_keep_alive(server_config& config, char* message, size_t size) {
    const char* seconds = setting("SHELFD_KEEP_ALIVE_SECONDS");
    if (seconds == nullptr) return true;
    uint64_t number;
    if (!parse_setting_number(seconds, keep_alive_seconds_max, &number)) {
        snprintf(message, size,
                 "SHELFD_KEEP_ALIVE_SECONDS must be a number of seconds from 0 (every connection closes) to %u",
                 keep_alive_seconds_max);
        return false;
    }
    config.keep_alive_seconds = static_cast<unsigned>(number);
    return true;
}

// The steps in the order their refusals are reported: the first bad
// setting is the one named.
using load_step = bool (*)(server_config& config, char* message, size_t size);
constexpr load_step load_steps[] = {
    read_password,
    read_announce,
    read_port,
    read_allowed_origins,
    read_timeout,
    read_copy_bodies,
    read_archive_entries,
    read_catalog,
    read_footer_link,
    read_max_children,
    read_keep_alive,
};

bool load_settings(server_config& config, char* message, size_t size) {
    for (load_step step : load_steps)
        if (!step(config, message, size)) return false;
    return true;
}

}  // namespace shelfd
