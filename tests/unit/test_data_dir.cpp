// The data directory as start-up opens it: the names that the process could
// enter as its working directory open, with the error entering them would
// give otherwise, and the descriptor never stands where a child puts its
// stdout and stderr.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "unit_support.h"

using namespace shelfd;

namespace {

// The data directory used to be entered with chdir; the open must take and
// refuse the same names, for the same reasons: search permission is needed,
// read permission is not. Run in a child that gives up root (which passes
// every permission check) and leaves its working directory alone otherwise.
TEST(DataDirectory, OpensExactlyWhatChdirEnters) {
    test_support::temp_dir scratch("shelfd-data-dir");
    const std::string base = scratch.path();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    struct name_case {
        std::string name;
        mode_t mode;  // 0: made otherwise, or not at all
        const char* note;
    };
    const std::vector<name_case> cases = {
        {base + "/plain", 0755, "a directory"},
        {base + "/search-only", 0311, "search without read permission"},
        {base + "/read-only", 0644, "read without search permission"},
        {base + "/none", 0, "no permission at all"},
        {base + "/missing", 0, "nothing there"},
        {base + "/file", 0, "a file"},
        {base + "/file/below", 0, "a name through a file"},
        {base + "/link", 0, "a link to a directory"},
        {base + "/plain/../plain/.", 0, "dot segments"},
        {"", 0, "the empty name"},
    };
    for (const char* dir : {"plain", "search-only", "read-only", "none"})
        ASSERT_EQ(mkdir((base + "/" + dir).c_str(), 0700), 0);
    for (const name_case& c : cases) {
        if (c.mode != 0) {
            ASSERT_EQ(chmod(c.name.c_str(), c.mode), 0);
        }
    }
    ASSERT_EQ(chmod((base + "/none").c_str(), 0), 0);
    test_support::write_file(base + "/file", "x");
    ASSERT_EQ(symlink("plain", (base + "/link").c_str()), 0);

    unit::client_view child = unit::run_in_child([&](int fd) {
        std::string report;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            report += "cannot give up root\n";
        for (const name_case& c : cases) {
            errno = 0;
            int opened = platform_open_directory(c.name.c_str());
            int open_error = opened < 0 ? errno : 0;
            if (opened >= 0) close(opened);
            errno = 0;
            int chdir_error = chdir(c.name.c_str()) == 0 ? 0 : errno;
            if (open_error != chdir_error)
                report += std::string(c.note) + ": open gives \"" + strerror(open_error) + "\", chdir \"" +
                          strerror(chdir_error) + "\"\n";
        }
        if (write(fd, report.data(), report.size()) < 0) _exit(2);
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.all(), "");
}

// A launcher may start the server with a standard descriptor closed; the
// directory must not take its number, which a child gives to /dev/null.
TEST(DataDirectory, NeverAStandardDescriptor) {
    unit::temp_data_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.at("");
    unit::client_view child = unit::run_in_child([&](int fd) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        int opened = platform_open_directory(path.c_str());
        std::string report = opened > STDERR_FILENO ? "" : "opened as " + std::to_string(opened) + "\n";
        struct stat inside;
        if (opened >= 0 && platform_stat_below(opened, ".", &inside) != 0) report += "cannot look up below it\n";
        if (write(fd, report.data(), report.size()) < 0) _exit(2);
    });
    EXPECT_EQ(child.exit_status, 0);
    EXPECT_EQ(child.all(), "");
}

}  // namespace
