/*
 * Supports load tests against a server process: it measures the process through /proc, builds the
 * answers it should give, and runs clients that compare the real ones byte by byte. A served_file
 * carries a fill function that reproduces its bytes at a given offset, so expected answers of
 * large files need not be held in memory. The expectation goes into an answer_checker, which
 * fetch_and_check feeds from a socket, and run_parallel can run many such checks at once. Around
 * the load, leak_guard compares the process with a baseline that must be taken first, while
 * server_sampler records peaks from its own thread.
 */
#include "load_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

// A client writing to a connection that the server has reset must see an
// error, not die of SIGPIPE. The server gets its own dispositions at exec.
struct ignore_sigpipe : ::testing::Environment {
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// The registration happens during static initialisation, so the environment is in place before the
// tests run. Googletest owns the object; the pointer exists only to have something to initialise.
[[maybe_unused]] ::testing::Environment* const sigpipe_environment =
    ::testing::AddGlobalTestEnvironment(new ignore_sigpipe);

}  // namespace

// Entries that don't start with a digit, such as "." and "..", are skipped. If pid is the calling
// process, the descriptor that opendir holds is in the list as well.
static std::vector<int> descriptor_numbers(pid_t pid, bool* ok) {
    std::vector<int> numbers;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    *ok = dir != nullptr;
    if (dir == nullptr) return numbers;
    while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') numbers.push_back(atoi(entry->d_name));
    closedir(dir);
    return numbers;
}

int count_descriptors(pid_t pid) {
    bool ok;
    std::vector<int> numbers = descriptor_numbers(pid, &ok);
    return ok ? static_cast<int>(numbers.size()) : -1;
}

// Counts up from 0 to the first gap, the number the kernel would hand out next: with 0, 1, 2 and 5
// open the result is 3.
int lowest_free_descriptor(pid_t pid) {
    bool ok;
    std::vector<int> numbers = descriptor_numbers(pid, &ok);
    std::set<int> used(numbers.begin(), numbers.end());
    int fd = 0;
    while (used.count(fd) != 0) fd++;
    return fd;
}

// The leading newline ties the match to the start of a line, and 7 is the length of the search
// string. atol then skips the padding and stops at the unit. A status without that line, as for a
// zombie, gives -1.
long rss_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmRSS:");
    if (at == std::string::npos) return -1;
    return atol(status.c_str() + at + 7);
}

// ---- Sampler and leak guard --------------------------------------------------

server_sampler::server_sampler(pid_t pid, int period_ms)
    : pid_(pid), period_ms_(period_ms), thread_([this] { run(); }) {}

server_sampler::~server_sampler() {
    stop();
}

// The flag must be set before the join, or run would never leave its loop. The joinable test lets
// the destructor call this again after an explicit stop. The join can last one sampling period
// plus the sample in progress.
void server_sampler::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void server_sampler::run() {
    while (!stopping_) {
        std::vector<process_info> children = children_of(pid_);
        int zombies = 0;
        for (const process_info& child : children)
            if (child.state == 'Z') zombies++;
        int descriptors = count_descriptors(pid_);
        // All the slow /proc reads are done before the lock is taken, so peak and samples never
        // wait for them.
        long rss = rss_kib(pid_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Each field keeps its own maximum, so the peak may combine values from different
            // samples. A reading of -1 from a process that has gone cannot lower a peak.
            peak_.children = std::max(peak_.children, static_cast<int>(children.size()));
            peak_.zombies = std::max(peak_.zombies, zombies);
            peak_.descriptors = std::max(peak_.descriptors, descriptors);
            peak_.rss_kib = std::max(peak_.rss_kib, rss);
            samples_++;
        }
        usleep(static_cast<useconds_t>(period_ms_) * 1000);
    }
}

footprint server_sampler::peak() const {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_;
}

size_t server_sampler::samples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return samples_;
}

// Growth in resident memory that is still tolerated, in KiB: 8192 if SHELFD_RUNNER is set and not
// empty, otherwise 512.
long rss_slack_kib() {
    const char* runner = getenv("SHELFD_RUNNER");
    return runner != nullptr && runner[0] != '\0' ? 8192 : 512;
}

// Must run before the other methods of leak_guard, since they use the pid and the base stored
// here.
void leak_guard::take_baseline(pid_t server_pid) {
    pid = server_pid;
    // The login child of start_server may still be on its way out.
    wait_until([&] { return count_children(pid) == 0; }, 10000);
    base.children = count_children(pid);
    base.zombies = count_zombie_children(pid);
    base.descriptors = count_descriptors(pid);
    base.rss_kib = rss_kib(pid);
}

// The result of the wait is ignored on purpose of measuring anyway: children that outlast
// settle_ms show up in the returned counts, and the caller judges them.
footprint leak_guard::settle(int settle_ms) const {
    wait_until([&] { return count_children(pid) == 0; }, settle_ms);
    footprint now;
    now.children = count_children(pid);
    now.zombies = count_zombie_children(pid);
    now.descriptors = count_descriptors(pid);
    now.rss_kib = rss_kib(pid);
    return now;
}

void leak_guard::expect_nothing_left(const std::string& when, int settle_ms) const {
    footprint now = settle(settle_ms);
    std::string lingering;
    // This is a fresh listing made after the counts, used only for the failure message, so it can
    // differ from now.children if a child exits in between.
    for (const process_info& child : children_of(pid)) {
        char item[48];
        snprintf(item, sizeof item, " %d(%c)", static_cast<int>(child.pid), child.state);
        lingering += item;
    }
    EXPECT_EQ(now.children, 0) << when << ": children of the server still there:" << lingering;
    EXPECT_EQ(now.zombies, 0) << when << ": zombie children";
    EXPECT_EQ(now.descriptors, base.descriptors) << when << ": open descriptors of the server";
    // Memory is the one value compared with slack, because a process may keep some freed pages;
    // descriptors have to return exactly to the baseline.
    EXPECT_LE(now.rss_kib, base.rss_kib + rss_slack_kib())
        << when << ": resident memory of the server grew from " << base.rss_kib << " KiB";
}

void leak_guard::expect_peak_bounded(const footprint& peak, const std::string& when) const {
    // The server holds an accepted connection only from accept to the close
    // right after the fork.
    EXPECT_LE(peak.descriptors, base.descriptors + 1) << when << ": the server's descriptors piled up";
    EXPECT_LE(peak.rss_kib, base.rss_kib + rss_slack_kib())
        << when << ": resident memory of the server grew from " << base.rss_kib << " KiB";
}

// ---- Expected answers ----------------------------------------------------------

served_file memory_file(const std::string& name, const std::string& bytes) {
    // The bytes are held by a shared pointer captured in fill, so copies of the file and the
    // answers made from it share one buffer, which lives as long as the last of them. Callers must
    // keep offset + n within the size.
    auto shared = std::make_shared<const std::string>(bytes);
    served_file file;
    file.name = name;
    file.size = static_cast<int64_t>(bytes.size());
    file.fill = [shared](int64_t offset, char* out, size_t n) {
        memcpy(out, shared->data() + offset, n);
    };
    return file;
}

expected_answer whole_file(const served_file& file, bool head) {
    expected_answer e;
    e.status_line = "HTTP/1.1 200 Ok";
    e.content_length = file.size;
    // An answer to HEAD announces the full length but carries no body, hence two separate sizes.
    e.body_size = head ? 0 : file.size;
    e.fill = file.fill;
    return e;
}

// Both ends are inclusive, and a negative or too large last means the end of the file. With size
// 100, first 90 and last -1, last becomes 99, the length 10 and the header "bytes 90-99/100".
// first is not adjusted, so it must lie inside the file.
expected_answer file_range(const served_file& file, int64_t first, int64_t last, bool head) {
    if (last < 0 || last >= file.size) last = file.size - 1;
    int64_t length = last - first + 1;
    expected_answer e;
    e.status_line = "HTTP/1.1 206 Partial content";
    e.content_length = length;
    e.content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                      std::to_string(file.size);
    e.body_size = head ? 0 : length;
    body_fill fill = file.fill;
    // Body offsets start at 0 while the file's fill counts from the start of the file, so they are
    // shifted by first.
    e.fill = [fill, first](int64_t offset, char* out, size_t n) { fill(first + offset, out, n); };
    return e;
}

// A negative last leaves the range open: 90 and -1 give "bytes=90-". The line ends in CRLF, ready
// to be put into a request.
std::string range_header(int64_t first, int64_t last) {
    return "Range: bytes=" + std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : "") + "\r\n";
}

answer_checker::answer_checker(expected_answer expected) : expected_(std::move(expected)) {}

// Only the first problem is kept, as later ones are often just its consequences.
void answer_checker::fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
}

// Takes the answer in pieces of any size, in order. Bytes collect in head_ until the blank line;
// everything after it goes to check_body. Once a problem is recorded, further input is ignored.
void answer_checker::feed(const char* data, size_t n) {
    if (!ok() || n == 0) return;
    if (head_done_) {
        check_body(data, n);
        return;
    }
    size_t before = head_.size();
    head_.append(data, n);
    // The terminator may be split between two pieces, so the search goes back 3 bytes. If 100
    // bytes ended in "\r\n\r" and the next piece starts with "\n", the search from 97 finds it.
    size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        if (head_.size() > 65536) fail("no end of the header block in " + std::to_string(head_.size()) + " bytes");
        return;
    }
    // The start of the body can arrive together with the header block; it is copied out before
    // head_ is cut.
    std::string rest = head_.substr(end + 4);
    head_.resize(end + 4);
    head_done_ = true;
    check_head();
    if (ok() && !rest.empty()) check_body(rest.data(), rest.size());
}

void answer_checker::check_head() {
    http_answer parsed = parse_answer(head_);
    if (parsed.status_line != expected_.status_line) {
        fail("status line '" + parsed.status_line + "', expected '" + expected_.status_line + "'");
        return;
    }
    // A negative expected length means that the header must be absent. An empty expected
    // Content-Range, by contrast, means that it isn't checked.
    if (expected_.content_length >= 0) {
        if (parsed.header("Content-Length") != std::to_string(expected_.content_length))
            fail("Content-Length '" + parsed.header("Content-Length") + "', expected " +
                 std::to_string(expected_.content_length));
    } else if (parsed.has_header("Content-Length")) {
        fail("unexpected Content-Length " + parsed.header("Content-Length"));
    }
    if (!expected_.content_range.empty() && parsed.header("Content-Range") != expected_.content_range)
        fail("Content-Range '" + parsed.header("Content-Range") + "', expected '" + expected_.content_range + "'");
}

void answer_checker::check_body(const char* data, size_t n) {
    // Checked before the comparison, so that the expected bytes are never requested beyond the end
    // of the body.
    if (body_received_ + static_cast<int64_t>(n) > expected_.body_size) {
        fail("more body than the " + std::to_string(expected_.body_size) + " bytes expected");
        return;
    }
    scratch_.resize(n);
    if (expected_.fill)
        expected_.fill(body_received_, scratch_.data(), n);
    else
        memcpy(scratch_.data(), expected_.exact_body.data() + body_received_, n);
    if (memcmp(scratch_.data(), data, n) != 0) {
        // memcmp only tells that the pieces differ; this finds the first differing byte. After 300
        // good bytes, a difference at index 5 is reported as offset 305.
        size_t i = 0;
        while (i < n && scratch_[i] == data[i]) i++;
        fail("body differs at offset " + std::to_string(body_received_ + static_cast<int64_t>(i)));
    }
    body_received_ += static_cast<int64_t>(n);
}

// To be called once the connection has ended: a truncated header or a short body can only be
// recognised then, while surplus bytes are caught on arrival.
void answer_checker::finish() {
    if (!head_done_) {
        fail("no complete header block; got " + std::to_string(head_.size()) + " bytes: " + excerpt(head_));
        return;
    }
    if (body_received_ != expected_.body_size)
        fail("body of " + std::to_string(body_received_) + " bytes, expected " +
             std::to_string(expected_.body_size));
}

// ---- Clients ------------------------------------------------------------------

std::string fetch_and_check(int port, const std::string& request, const expected_answer& expected,
                            int timeout_ms) {
    std::string what = request.substr(0, request.find('\r'));
    int fd = connect_client(port);
    if (fd < 0) return what + ": cannot connect: " + strerror(errno);
    if (!send_all(fd, request)) {
        close(fd);
        return what + ": cannot send";
    }
    answer_checker checker(expected);
    std::vector<char> buffer(256 * 1024);
    // One deadline covers the whole answer, so a server that trickles bytes cannot extend it.
    // Connecting and sending are not included.
    int64_t deadline = monotonic_ms() + timeout_ms;
    std::string transport;
    bool grace_started = false;
    for (;;) {
        if (checker.complete() && !grace_started) {
            // All there: the close must follow promptly.
            grace_started = true;
            // Taking the minimum means the grace period can shorten the deadline but never push it
            // back.
            deadline = std::min(deadline, monotonic_ms() + close_grace_ms);
        }
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            transport = grace_started ? "no close within " + std::to_string(close_grace_ms) +
                                            " ms after the complete answer"
                                      : "no end of the answer within " + std::to_string(timeout_ms) + " ms";
            break;
        }
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out of time goes back to the top, where the deadline check ends the loop
        // with the fitting message.
        if (ready <= 0) continue;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            transport = std::string("receive failed: ") + strerror(errno);
            break;
        }
        if (n == 0) break;
        checker.feed(buffer.data(), static_cast<size_t>(n));
        if (!checker.ok()) break;
    }
    close(fd);
    // After a timeout or receive error finish is left out; otherwise its complaint about a short
    // body would hide the real cause, since the checker's problem is reported first.
    if (checker.ok() && transport.empty()) checker.finish();
    if (!checker.ok()) return what + ": " + checker.problem();
    if (!transport.empty()) return what + ": " + transport;
    return "";
}

std::vector<std::string> run_parallel(int count, int threads, const std::function<std::string(int)>& job,
                                      int limit_ms, int max_failures) {
    std::vector<std::string> results(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    int64_t deadline = monotonic_ms() + limit_ms;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (;;) {
                // The counter hands each index to exactly one thread, so each result slot has a
                // single writer and needs no lock. The job itself runs concurrently and must allow
                // that.
                int i = next.fetch_add(1);
                if (i >= count) return;
                std::string& result = results[static_cast<size_t>(i)];
                // Both limits only prevent new jobs from starting; running ones finish. With 8
                // threads and a maximum of 3, up to 10 jobs can fail. Skipped jobs get a message
                // too, but don't count as failures.
                if (failures.load() >= max_failures)
                    result = "skipped after " + std::to_string(max_failures) + " failures";
                else if (monotonic_ms() > deadline)
                    result = "skipped: not started within " + std::to_string(limit_ms) + " ms";
                else if (!(result = job(i)).empty())
                    failures++;
            }
        });
    }
    for (std::thread& thread : pool) thread.join();
    return results;
}

std::vector<closed_read> read_all_until_close(const std::vector<int>& fds, int timeout_ms) {
    std::vector<closed_read> out(fds.size());
    int64_t deadline = monotonic_ms() + timeout_ms;
    size_t open_count = fds.size();
    std::vector<char> buffer(65536);
    while (open_count > 0 && monotonic_ms() < deadline) {
        std::vector<struct pollfd> entries;
        // Closed connections drop out of the poll set, so this maps each entry back to its index
        // in fds: if the second of three is closed, it holds 0 and 2.
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); i++) {
            if (out[i].closed_ms >= 0) continue;
            entries.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        // The wait is capped at 200 ms so that the deadline is looked at regularly; the function
        // may overrun it by about that much.
        int ready = poll(entries.data(), entries.size(), 200);
        if (ready <= 0) continue;
        for (size_t k = 0; k < entries.size(); k++) {
            if (entries[k].revents == 0) continue;
            closed_read& read = out[which[k]];
            ssize_t n = recv(fds[which[k]], buffer.data(), buffer.size(), 0);
            if (n > 0) {
                read.raw.append(buffer.data(), static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // An orderly close and a hard error such as a reset both count as closed. The
            // descriptors themselves stay open for the caller.
            read.closed_ms = monotonic_ms();
            open_count--;
        }
    }
    return out;
}

served_file write_offset_file(const std::string& dir, const std::string& name, int64_t size) {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    const int64_t piece = 1 << 20;
    for (int64_t at = 0; at < size; at += piece) {
        // The last piece may be shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        size_t n = static_cast<size_t>(std::min(piece, size - at));
        std::string bytes = offset_bytes(static_cast<uint64_t>(at), n);
        if (pwrite(fd, bytes.data(), n, at) != static_cast<ssize_t>(n)) abort();
    }
    close(fd);
    served_file file;
    file.name = name;
    file.size = size;
    // Regenerates the content for any offset and length, which relies on offset_bytes depending on
    // the position alone and not on how the file was split for writing.
    file.fill = [](int64_t offset, char* out, size_t n) {
        std::string bytes = offset_bytes(static_cast<uint64_t>(offset), n);
        memcpy(out, bytes.data(), n);
    };
    return file;
}

namespace {
constexpr int64_t marker_block = 65536;
constexpr int64_t marker_size = 16;

// Places one marker per block at a varying distance from its start. The remainder is at most
// 65519, so the 16 bytes never cross into the next block. Block 1 gives 65536 + 7919 = 73455.
int64_t marker_position(int64_t block) {
    return block * marker_block + (block * 7919) % (marker_block - marker_size);
}

std::string marker_text(int64_t position) {
    char text[64];
    // The mask limits the value to 14 hex digits, which with the brackets makes exactly
    // marker_size characters. Position 73455 becomes "<00000000011eef>", so data delivered from
    // the wrong place shows.
    snprintf(text, sizeof text, "<%014llx>", static_cast<unsigned long long>(position) & 0xffffffffffffffULL);
    return std::string(text, marker_size);
}
}  // namespace

served_file write_marked_sparse_file(const std::string& dir, const std::string& name, int64_t size) {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    // Sets the full size without writing data; the holes read as zeros, and only the markers are
    // written.
    if (ftruncate(fd, size) != 0) abort();
    for (int64_t block = 0; block * marker_block < size; block++) {
        int64_t at = marker_position(block);
        if (at + marker_size > size) break;
        std::string text = marker_text(at);
        if (pwrite(fd, text.data(), text.size(), at) != marker_size) abort();
    }
    close(fd);
    served_file file;
    file.name = name;
    file.size = size;
    file.fill = [size](int64_t offset, char* out, size_t n) {
        memset(out, 0, n);
        int64_t end = offset + static_cast<int64_t>(n);
        for (int64_t block = offset / marker_block; block * marker_block < end; block++) {
            int64_t at = marker_position(block);
            // Must match the test used when writing, so that a marker that didn't fit at the end
            // of the file isn't expected either.
            if (at + marker_size > size) break;
            std::string text = marker_text(at);
            // Copies only the overlap of marker and request. For a request at 73460 and the marker
            // at 73455, out[0] receives text[5].
            for (int64_t i = std::max(at, offset); i < std::min(at + marker_size, end); i++)
                out[i - offset] = text[static_cast<size_t>(i - at)];
        }
    };
    return file;
}

// Returns the bare command name if a PATH directory holds an executable of that name, otherwise an
// empty string.
std::string prlimit_command() {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t colon = dirs.find(':', pos);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(pos, colon - pos) + "/prlimit";
        if (access(candidate.c_str(), X_OK) == 0) return "prlimit";
        pos = colon + 1;
    }
    return "";
}

// The limit applies to the output and is tested before each character, so a final escape can
// exceed it by up to 3 characters, not counting the dots.
std::string excerpt(const std::string& s, size_t max) {
    std::string out;
    for (size_t i = 0; i < s.size() && out.size() < max; i++) {
        // Without the unsigned type, bytes from 0x80 up could be negative and print as more than
        // two hex digits.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > max) out += "...";
    return out;
}
