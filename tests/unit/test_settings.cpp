// Settings from the environment: numbers, the footer link, and load_settings
// with its required password and its ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"

using namespace shelfd;

namespace {

struct number_case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
};

TEST(Settings, ParseNumber) {
    const std::vector<number_case> cases = {
        {"1", 65535, true, 1},
        {"0", 65535, true, 0},
        {"65535", 65535, true, 65535},
        {"065535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"99999999999999999999999", 65535, false, 0},
        {"", 65535, false, 0},
        {"+1", 65535, false, 0},
        {"-1", 65535, false, 0},
        {" 1", 65535, false, 0},
        {"1 ", 65535, false, 0},
        {"0x10", 65535, false, 0},
        {"1e3", 65535, false, 0},
        {"604800", 604800, true, 604800},
        {"604801", 604800, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"20000000000000000000", UINT64_MAX, false, 0},
        {"99999999999999999999", UINT64_MAX, false, 0},
        {"184467440737095516150", UINT64_MAX, false, 0},
        {"10000000000000000000", 10000000000000000000ull, true, 10000000000000000000ull},
        {"10000000000000000001", 10000000000000000000ull, false, 0},
        {"7", 5, false, 0},
        {"5", 5, true, 5},
        {"0", 0, true, 0},
        {"00", 0, true, 0},
        {"1", 0, false, 0},
        {"19", 18, false, 0},
    };
    for (const number_case& c : cases) {
        uint64_t value = 12345;
        bool ok = parse_setting_number(c.text, c.max, &value);
        EXPECT_EQ(ok, c.ok) << "'" << c.text << "' max " << c.max;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, 12345u) << "untouched on failure: " << c.text;
        }
    }
    uint64_t value = 0;
    EXPECT_FALSE(parse_setting_number(nullptr, 10, &value));
}

TEST(Settings, FooterLink) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://shelfd.dev/", true},
        {"https://example.org/a?b=c;d#e", true},
        {"x", true},
        {std::string(footer_link_max, 'a'), true},
        {std::string(footer_link_max + 1, 'a'), false},
        {"", false},
        {"https://a b/", false},
        {"https://a\"b/", false},
        {"https://a'b/", false},
        {"https://a<b/", false},
        {"https://a>b/", false},
        {"https://a&b/", false},
        {"https://a\tb/", false},
        {"https://a\x7f" "b/", false},
        {"https://\xC3\xA9/", false},
    };
    for (const auto& [link, valid] : cases) EXPECT_EQ(footer_link_is_valid(link.c_str()), valid) << link;
}

const char* const variables[] = {"SHELFD_PASSWORD", "SHELFD_PORT", "SHELFD_TIMEOUT_SECONDS",
                                 "SHELFD_FOOTER_LINK"};

struct load_case {
    std::vector<const char*> values;  // for the four variables; null: unset
    bool ok;
    const char* password;
    uint16_t port;
    unsigned timeout;
    const char* footer;
    const char* message_part;  // for a failure
    const char* note;
};

// The login path is cleaned of empty, "." and ".." segments, and clients
// remove dot segments: a password made of such segments could never log in.
TEST(Settings, PasswordsTheLoginPathCanCarry) {
    struct password_case {
        const char* text;
        bool usable;
        const char* note;
    } cases[] = {
        {"secret", true, "a plain word"},
        {"a/b", true, "segments"},
        {"...", true, "three dots are a name"},
        {".x/y.", true, "dots inside segments"},
        {"x..y/..z", true, "\"..\" inside a segment"},
        {"a b?c#d%e\t", true, "bytes a client percent-encodes"},
        {"_LOGIN_/x", true, "the login mark itself"},
        {"a//b", false, "an empty segment: collapsed"},
        {"/x", false, "a leading \"/\": collapsed with the mark's"},
        {"x/", false, "a trailing \"/\": an empty last segment"},
        {"/", false, "nothing but a \"/\""},
        {"./x", false, "a leading \".\" segment: dropped"},
        {"a/./b", false, "an inner \".\" segment: dropped"},
        {"x/.", false, "a last \".\" segment: dropped by clients"},
        {".", false, "\".\" alone"},
        {"a/../b", false, "a \"..\" segment: resolved"},
        {"x/..", false, "a last \"..\" segment: cut"},
        {"..", false, "\"..\" alone: resolved by clients"},
        {"../x", false, "a leading \"..\" segment"},
    };
    for (const password_case& c : cases) EXPECT_EQ(password_is_usable(c.text), c.usable) << c.note;
}

class LoadSettings : public ::testing::Test {
protected:
    std::vector<std::pair<std::string, std::string>> saved_env;

    void SetUp() override {
        for (const char* name : variables) {
            const char* value = getenv(name);
            if (value != nullptr) saved_env.emplace_back(name, value);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : variables) unsetenv(name);
        for (const auto& [name, value] : saved_env) setenv(name.c_str(), value.c_str(), 1);
    }
};

TEST_F(LoadSettings, Table) {
    const char* dflt = default_footer_link;
    const unsigned week = timeout_seconds_max;
    const std::vector<load_case> cases = {
        {{"pw", nullptr, nullptr, nullptr}, true, "pw", default_port, default_timeout_seconds, dflt,
         nullptr, "password only: defaults"},
        {{nullptr, "8080", nullptr, nullptr}, false, "", default_port, default_timeout_seconds, dflt,
         "SHELFD_PASSWORD", "no password"},
        {{"", nullptr, nullptr, nullptr}, false, "", default_port, default_timeout_seconds, dflt,
         "SHELFD_PASSWORD", "an empty password counts as unset"},
        {{"pw", "8080", "60", "https://example.org/"}, true, "pw", 8080, 60, "https://example.org/",
         nullptr, "everything set"},
        {{"pw", "", "", ""}, true, "pw", default_port, default_timeout_seconds, dflt, nullptr,
         "empty values count as unset"},
        {{"pw", "1", nullptr, nullptr}, true, "pw", 1, default_timeout_seconds, dflt, nullptr,
         "lowest port"},
        {{"pw", "65535", nullptr, nullptr}, true, "pw", 65535, default_timeout_seconds, dflt,
         nullptr, "highest port"},
        {{"pw", "0", nullptr, nullptr}, false, "pw", default_port, default_timeout_seconds, dflt,
         "SHELFD_PORT", "port 0"},
        {{"pw", "65536", nullptr, nullptr}, false, "pw", default_port, default_timeout_seconds,
         dflt, "SHELFD_PORT", "port too high"},
        {{"pw", "80a", nullptr, nullptr}, false, "pw", default_port, default_timeout_seconds, dflt,
         "SHELFD_PORT", "port with a letter"},
        {{"pw", "-1", nullptr, nullptr}, false, "pw", default_port, default_timeout_seconds, dflt,
         "SHELFD_PORT", "negative port"},
        {{"pw", nullptr, "1", nullptr}, true, "pw", default_port, 1, dflt, nullptr,
         "shortest timeout"},
        {{"pw", nullptr, "604800", nullptr}, true, "pw", default_port, week, dflt, nullptr,
         "a week"},
        {{"pw", nullptr, "604801", nullptr}, false, "pw", default_port, default_timeout_seconds,
         dflt, "SHELFD_TIMEOUT_SECONDS", "more than a week"},
        {{"pw", nullptr, "0", nullptr}, false, "pw", default_port, default_timeout_seconds, dflt,
         "SHELFD_TIMEOUT_SECONDS", "timeout 0"},
        {{"pw", nullptr, "4294967297", nullptr}, false, "pw", default_port,
         default_timeout_seconds, dflt, "SHELFD_TIMEOUT_SECONDS", "wraps in 32 bits"},
        {{"pw", nullptr, nullptr, "https://a b/"}, false, "pw", default_port,
         default_timeout_seconds, dflt, "SHELFD_FOOTER_LINK", "bad footer link"},
        {{"a//b", nullptr, nullptr, nullptr}, false, "", default_port, default_timeout_seconds, dflt,
         "SHELFD_PASSWORD could never log in", "a password the login path cannot carry"},
        {{"a/b c", nullptr, nullptr, nullptr}, true, "a/b c", default_port, default_timeout_seconds,
         dflt, nullptr, "a password with segments and a blank"},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.note);
        for (size_t i = 0; i < 4; i++) {
            if (c.values[i] == nullptr)
                unsetenv(variables[i]);
            else
                setenv(variables[i], c.values[i], 1);
        }
        server_config config;
        char message[300] = "";
        bool ok = load_settings(config, message, sizeof message);
        EXPECT_EQ(ok, c.ok) << message;
        EXPECT_STREQ(config.password, c.password);
        EXPECT_EQ(config.listen_port, c.port);
        EXPECT_EQ(config.timeout_seconds, c.timeout);
        EXPECT_STREQ(config.footer_link, c.footer);
        if (c.ok) {
            EXPECT_STREQ(message, "");
        } else {
            EXPECT_NE(std::string(message).find(c.message_part), std::string::npos) << message;
        }
    }
}

// The switches take 0 or 1 and nothing else; unset leaves them off.
TEST_F(LoadSettings, Switches) {
    struct switch_setting {
        const char* name;
        bool server_config::*value;
    } switches[] = {{"SHELFD_TEST_COPY_BODIES", &server_config::copy_bodies},
                    {"SHELFD_ARCHIVE_ENTRIES", &server_config::archive_entries},
                    {"SHELFD_ANNOUNCE", &server_config::announce}};
    struct switch_case {
        const char* value;
        bool ok;
        bool on;
    } cases[] = {{nullptr, true, false}, {"1", true, true}, {"0", true, false}, {"yes", false, false},
                 {"01", false, false}, {"", true, false}};
    setenv("SHELFD_PASSWORD", "pw", 1);
    for (const switch_setting& sw : switches) {
        for (const switch_case& c : cases) {
            SCOPED_TRACE(std::string(sw.name) + "=" + (c.value == nullptr ? "(unset)" : c.value));
            if (c.value == nullptr)
                unsetenv(sw.name);
            else
                setenv(sw.name, c.value, 1);
            server_config config;
            char message[300] = "";
            EXPECT_EQ(load_settings(config, message, sizeof message), c.ok) << message;
            EXPECT_EQ(config.*sw.value, c.on);
            if (!c.ok) {
                EXPECT_NE(std::string(message).find(sw.name), std::string::npos);
            }
        }
        unsetenv(sw.name);
    }
}

TEST_F(LoadSettings, MessageIsCutToItsBuffer) {
    char message[12];
    memset(message, '#', sizeof message);
    server_config config;
    EXPECT_FALSE(load_settings(config, message, 8));
    EXPECT_EQ(strlen(message), 7u);
    EXPECT_EQ(message[8], '#');
}

}  // namespace
