// Hard cases of files, dates and deadlines, through the real server:
// special files that must never block a child, a file replaced while it is
// answered, dates in the future, If-Range by date, the head deadline (in the
// error state too, under a child cap), several If-None-Match lines, long
// names, the types of more files, and the end of the server when its file
// system is unmounted.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

void set_mtime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string http_date(time_t when) {
    char text[64];
    struct tm parts;
    gmtime_r(&when, &parts);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

struct FilesDatesDeadlines : server_test {
    http_answer get(const std::string& name, const std::string& headers = "", int timeout_ms = 20000) {
        exchange_options options;
        options.timeout_ms = timeout_ms;
        return http_exchange(server.port, get_request("/" + server.prefix + "/" + name, "GET", headers), options);
    }
};

// ---- Special files ---------------------------------------------------------

// A named pipe opened for reading waits for a writer: as a target, an index
// or a custom error page it once held its child for ever, and under a cap
// of one child every later client with it. Only regular files are answered:
// a pipe as the target is refused (403), as an index or an error page it
// counts as absent; a directory named like an index file too.
TEST_F(FilesDatesDeadlines, SpecialFilesNeverHoldAChild) {
    ASSERT_EQ(mkfifo((dir + "/book.txt").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/piped").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/piped/index.htm").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/nested").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/nested/index.htm").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/both").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/both/index.htm").c_str(), 0755), 0);
    write_file(dir + "/both/index.html", "the html index");
    ASSERT_EQ(mkdir((dir + "/errors").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/errors/err404.html").c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_MAX_CHILDREN", "1"}}));

    struct special_case {
        std::string name;
        std::string status_line;  // "" for a close without an answer
        std::string body_part;
    } cases[] = {
        {"book.txt", "HTTP/1.1 403 Forbidden", "File is protected."},
        {"book.txt/more", "HTTP/1.1 403 Forbidden", "File is protected."},
        {"piped/", "", ""},
        {"nested/", "", ""},
        {"both/", "HTTP/1.1 200 Ok", "the html index"},
        {"missing.txt", "HTTP/1.1 404 Not Found", "File not found."},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t began = monotonic_ms();
        http_answer answer = get(c.name, "", 5000);
        EXPECT_LT(monotonic_ms() - began, 4000) << "the child waited";
        EXPECT_EQ(answer.status_line, c.status_line);
        EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << answer.body;
    }
    // The one slot is free: the login is answered.
    EXPECT_EQ(login(server.port, server.password), server.prefix);
}

// ---- A file replaced while it is answered ------------------------------------

// Size, validators and bytes come from the one opened file: however often
// the name is replaced meanwhile, every 200 is one of the two files whole,
// with the length and the tag of that file.
TEST_F(FilesDatesDeadlines, AFileReplacedWhileAnsweredIsSentWholeWithItsOwnTag) {
    // In a folder of the data directory: moves in the data directory itself
    // would end the server.
    const std::string shelf = dir + "/shelf";
    ASSERT_EQ(mkdir(shelf.c_str(), 0755), 0);
    const std::string big = offset_bytes(0, 150000);
    const std::string small = offset_bytes(7, 100000);
    write_file(shelf + "/big.src", big);
    write_file(shelf + "/small.src", small);
    ASSERT_EQ(link((shelf + "/big.src").c_str(), (shelf + "/book.bin").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start());

    std::atomic<bool> running{true};
    std::thread replacer([&] {
        const std::string next = shelf + "/next.bin";
        for (bool big_next = false; running; big_next = !big_next) {
            if (link((shelf + (big_next ? "/big.src" : "/small.src")).c_str(), next.c_str()) != 0) break;
            if (rename(next.c_str(), (shelf + "/book.bin").c_str()) != 0) break;
        }
    });
    int answers = 0, of_big = 0, of_small = 0;
    int64_t deadline = monotonic_ms() + 20000;
    for (int i = 0; i < 3000 && monotonic_ms() < deadline; i++) {
        http_answer answer = get("shelf/book.bin");
        if (answer.status_line != "HTTP/1.1 200 Ok") {
            ADD_FAILURE() << "status " << answer.status_line;
            break;
        }
        answers++;
        bool whole = answer.body == big || answer.body == small;
        // The tag is "<inode>-<size>-<time>", the size in hexadecimal.
        std::string tag = answer.header("ETag");
        size_t dash = tag.find('-');
        long long tag_size = dash == std::string::npos ? -1 : strtoll(tag.c_str() + dash + 1, nullptr, 16);
        if (!whole || answer.header("Content-Length") != std::to_string(answer.body.size()) ||
            tag_size != static_cast<long long>(answer.body.size())) {
            ADD_FAILURE() << "answer " << i << ": Content-Length " << answer.header("Content-Length") << ", "
                          << answer.body.size() << " body bytes, " << (whole ? "one file whole" : "not one file")
                          << ", tag " << tag;
            break;
        }
        (answer.body == big ? of_big : of_small)++;
    }
    running = false;
    replacer.join();
    EXPECT_GT(of_big, 0);
    EXPECT_GT(of_small, 0);
    std::cout << "[ replaced ] " << answers << " answers: " << of_big << " of the big file, " << of_small
              << " of the small one\n";
}

// ---- Dates -----------------------------------------------------------------

// A file dated in the future (written by a device whose clock is ahead)
// shows the Date as its Last-Modified, never a later time; a client that
// holds a future date (from an earlier answer) is not told "not modified"
// after the file changed.
TEST_F(FilesDatesDeadlines, LastModifiedIsNeverAfterDate) {
    write_file(dir + "/future.txt", "written by a clock two hours ahead");
    time_t ahead = time(nullptr) + 7200;
    set_mtime(dir + "/future.txt", ahead);
    ASSERT_NO_FATAL_FAILURE(start());

    http_answer answer = get("future.txt");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.header("Last-Modified"), answer.header("Date"));

    // Rewritten now; the client revalidates with the future date.
    write_file(dir + "/future.txt", "rewritten now, same clock as the server");
    answer = get("future.txt", "If-Modified-Since: " + http_date(ahead) + "\r\n");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.body, "rewritten now, same clock as the server");
}

// Any past time is a file's time: a file of the last second before 1970
// (which once stood for "no time" and got no Last-Modified), one from 1960,
// one of 1970 itself, one of 2000 and the first second 32-bit ARM can tell
// each show their own date, and a client holding it is told "not modified". The
// times lie where every machine reads them alike (docs: where 32-bit ARM
// stops being right).
TEST_F(FilesDatesDeadlines, EveryPastTimeIsShownAsItIs) {
    const struct {
        const char* name;
        time_t when;
        const char* shown;
    } cases[] = {
        {"before-1970.txt", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {"1960.txt", -315619200, "Fri, 01 Jan 1960 00:00:00 GMT"},
        {"epoch.txt", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"2000.txt", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {"1901.txt", -2147483647 - 1, "Fri, 13 Dec 1901 20:45:52 GMT"},
    };
    for (const auto& c : cases) {
        write_file(dir + "/" + c.name, c.name);
        set_mtime(dir + "/" + c.name, c.when);
    }
    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_answer answer = get(c.name);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_EQ(answer.header("Last-Modified"), c.shown);
        http_answer again = get(c.name, std::string("If-Modified-Since: ") + c.shown + "\r\n");
        EXPECT_EQ(again.status_line, "HTTP/1.1 304 Not Modified");
        EXPECT_EQ(again.header("Last-Modified"), c.shown);
    }
}

// A date in If-Range is a strong validator only once the file is a second
// older than Date: a file rewritten within the second of its time (same
// size) gets the whole file, not new bytes glued to old ones. An older file
// keeps its range.
TEST_F(FilesDatesDeadlines, IfRangeByDateHoldsOnlyForAFileASecondOld) {
    const std::string path = dir + "/notes.txt";
    write_file(path, "0123456789");
    set_mtime(path, time(nullptr) - 3600);
    ASSERT_NO_FATAL_FAILURE(start());

    http_answer first = get("notes.txt", "Range: bytes=0-3\r\n");
    ASSERT_EQ(first.status_line, "HTTP/1.1 206 Partial content");
    http_answer again = get("notes.txt", "Range: bytes=4-\r\nIf-Range: " + first.header("Last-Modified") + "\r\n");
    EXPECT_EQ(again.status_line, "HTTP/1.1 206 Partial content");
    EXPECT_EQ(again.body, "456789");

    // The same second as the server's clock: tried again when the second
    // turned over during the exchange, which would make the date strong.
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; attempt++) {
        time_t now = static_cast<time_t>(test_support::wall_clock_seconds());
        write_file(path, "ABCDEFGHIJ");
        set_mtime(path, now);
        http_answer answer = get("notes.txt", "Range: bytes=4-\r\nIf-Range: " + http_date(now) + "\r\n");
        if (test_support::wall_clock_seconds() != now) continue;
        same_second = true;
        EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
        EXPECT_EQ(answer.body, "ABCDEFGHIJ");
    }
    EXPECT_TRUE(same_second) << "no exchange fitted into one second";
}

// ---- The head deadline ---------------------------------------------------------

// The head must be complete within the timeout of the connection being
// taken: one byte now and then no longer keeps a child for ever.
TEST_F(FilesDatesDeadlines, AHeadTrickledByteByByteGets408WithinTheTimeout) {
    ASSERT_NO_FATAL_FAILURE(start({{"SHELFD_TIMEOUT_SECONDS", "2"}}));
    int fd = connect_client(server.port);
    ASSERT_GE(fd, 0);
    int64_t began = monotonic_ms();
    ASSERT_TRUE(send_all(fd, "GET /" + server.prefix + "/x HTTP/1.1\r\n"));
    std::string received;
    while (monotonic_ms() - began < 10000) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, 700) > 0) {
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            continue;
        }
        send(fd, "X", 1, MSG_NOSIGNAL);  // a byte every 700 ms
    }
    int64_t took = monotonic_ms() - began;
    close(fd);
    EXPECT_EQ(received.substr(0, received.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    EXPECT_LT(took, 4000) << "the head deadline was not kept";
}

// In the error state the head deadline holds as well: a silent client does
// not keep the only slot of a child cap, and the login is answered.
TEST(ErrorStateDeadline, ASilentClientDoesNotHoldTheOnlySlot) {
    std::string parent = make_temp_dir();
    server_process server;
    server_options options;
    options.data_dir = parent + "/missing";
    options.extra_env = {{"SHELFD_MAX_CHILDREN", "1"}, {"SHELFD_TIMEOUT_SECONDS", "2"}};
    ASSERT_TRUE(start_server(&server, options));

    int silent = connect_client(server.port);
    ASSERT_GE(silent, 0);
    usleep(200 * 1000);  // the silent one takes the slot first
    int64_t began = monotonic_ms();
    exchange_options within;
    within.timeout_ms = 8000;
    http_answer answer = http_exchange(server.port, get_request("/_LOGIN_/" + server.password), within);
    EXPECT_EQ(answer.body, server.prefix);
    EXPECT_LT(monotonic_ms() - began, 5000);
    std::string refused = read_until_close(silent, 2000);
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 408 Request Timeout");
    close(silent);
    stop_server(&server);
    remove_tree(parent);
}

// ---- Smaller things ------------------------------------------------------------

// Several If-None-Match lines are one list: a tag on any of them counts.
TEST_F(FilesDatesDeadlines, SeveralIfNoneMatchLinesAreOneList) {
    write_file(dir + "/book.epub", "an epub");
    ASSERT_NO_FATAL_FAILURE(start());
    std::string tag = get("book.epub").header("ETag");
    ASSERT_FALSE(tag.empty());
    for (const std::string& lines : {"If-None-Match: \"other\"\r\nIf-None-Match: " + tag + "\r\n",
                                     "If-None-Match: " + tag + "\r\nIf-None-Match: \"other\"\r\n"}) {
        SCOPED_TRACE(lines);
        EXPECT_EQ(get("book.epub", lines).status_line, "HTTP/1.1 304 Not Modified");
    }
    EXPECT_EQ(get("book.epub", "If-None-Match: \"a\"\r\nIf-None-Match: \"b\"\r\n").status_line, "HTTP/1.1 200 Ok");
}

// Names of every length a card holds are found (the path limit of the
// system is 4096 bytes).
TEST_F(FilesDatesDeadlines, LongNamesAreFound) {
    std::string name;
    for (char c : {'a', 'b', 'c'}) {
        if (!name.empty()) {
            ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
        }
        name += (name.empty() ? "" : "/") + std::string(200, c);
    }
    name += ".txt";
    ASSERT_GT(name.size(), 600u);
    write_file(dir + "/" + name, "deep");
    ASSERT_NO_FATAL_FAILURE(start());
    http_answer answer = get(name);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 Ok");
    EXPECT_EQ(answer.body, "deep");
}

// Files readers meet get their own types instead of the HTML default; a
// compressed SVG says its encoding, so a browser unpacks it.
TEST_F(FilesDatesDeadlines, TypesOfMoreFilesReadersMeet) {
    struct type_case {
        const char* name;
        const char* type;
        const char* encoding;
    } cases[] = {
        {"logo.svgz", "image/svg+xml", "gzip"},
        {"film.m4v", "video/x-m4v", ""},
        {"film.mkv", "video/matroska", ""},
        {"song.flac", "audio/flac", ""},
        {"song.aac", "audio/aac", ""},
        {"notes.md", "text/markdown; charset=UTF-8", ""},
        {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ""},
        {"comic.cb7", "application/x-cb7", ""},
        {"comic.cbt", "application/x-cbt", ""},
        {"book.azw", "application/vnd.amazon.ebook", ""},
        {"book.kfx", "application/vnd.amazon.ebook", ""},
        {"book.prc", "application/x-mobipocket-ebook", ""},
    };
    for (const type_case& c : cases) write_file(dir + "/" + c.name, "bytes");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.name);
        http_answer answer = get(c.name);
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        EXPECT_EQ(answer.header("Content-Encoding"), c.encoding);
    }
}

// ---- The card unmounted ----------------------------------------------------------

// Taking the card out unmounts its file system, lazily where the server
// still works in it: the server ends with status 0, as for a removed entry.
// Needs a mount namespace of its own (root and unshare).
TEST(Unmount, TheServerEndsWhenItsFileSystemIsUnmounted) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (const char* runner = getenv("SHELFD_RUNNER"); runner != nullptr && runner[0])
        GTEST_SKIP() << "the script starts the binary itself, without the emulator";
    if (system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine allows no mount namespace (unshare -m)";
    std::string mount_point = make_temp_dir();
    int port = free_port();
    // Mounts a tmpfs, starts the server on it, mounts and unmounts another
    // file system (which leaves it running), unmounts the card lazily and
    // tells how the server ended (or that it did not within 5 s).
    const std::string script =
        "set -u\n"
        "mount -t tmpfs card \"$2\" || exit 3\n"
        "echo book > \"$2/book.txt\"\n"
        "SHELFD_PASSWORD=pw SHELFD_PORT=$3 \"$1\" \"$2\" & server=$!\n"
        "sleep 0.5\n"
        "kill -0 $server || exit 4\n"
        "other=$(mktemp -d) && mount -t tmpfs other \"$other\" && umount \"$other\" && rmdir \"$other\" || exit 5\n"
        "sleep 0.3\n"
        "kill -0 $server 2>/dev/null || { echo \"ended by another mount\"; exit 0; }\n"
        "umount -l \"$2\"\n"
        "for i in $(seq 50); do kill -0 $server 2>/dev/null || break; sleep 0.1; done\n"
        "if kill -0 $server 2>/dev/null; then kill $server; wait $server; echo running; exit 0; fi\n"
        "wait $server; echo \"ended $?\"\n";
    std::string binary = shelfd_binary();
    if (char* resolved = realpath(binary.c_str(), nullptr)) {
        binary = resolved;
        free(resolved);
    }
    std::string command = "unshare -m --propagation private sh -c '" + script + "' sh '" + binary + "' '" +
                          mount_point + "' " + std::to_string(port);
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = "";
    std::string said;
    while (fgets(line, sizeof line, out) != nullptr) said += line;
    int status = pclose(out);
    remove_tree(mount_point);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the script failed: " << said;
    EXPECT_EQ(said, "ended 0\n");
}

}  // namespace
