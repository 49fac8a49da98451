// Load and fault test helpers: what the server process holds (children,
// zombies, descriptors, memory, processor time, read from /proc), a checker
// that compares an answer with the expected bytes while they arrive, and a
// pool of client threads. Everything stays on the loopback address and every
// wait has a limit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"


// ---- The server process, seen through /proc --------------------------------

// Entries of /proc/PID/fd, or -1 when the process is gone.
int count_descriptors(pid_t pid);
// The lowest descriptor number that the process has free.
int lowest_free_descriptor(pid_t pid);
// VmRSS in KiB, or -1.
long rss_kib(pid_t pid);


// What the server holds after it has settled, and the highest values seen
// while a background thread sampled it.
struct footprint {
    int children = 0;
    int zombies = 0;
    int descriptors = 0;
    long rss_kib = 0;
};

class server_sampler {
public:
    explicit server_sampler(pid_t pid, int period_ms = 25);
    ~server_sampler();
    void stop();
    footprint peak() const;
    size_t samples() const;

private:
    void run();
    pid_t pid_;
    int period_ms_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    footprint peak_;
    size_t samples_ = 0;
    std::thread thread_;
};

// The baseline of a started server and the checks that nothing is left
// behind: no child, no zombie, no more descriptors, no more memory.
struct leak_guard {
    pid_t pid = -1;
    footprint base;
    // Takes the baseline (once the server is warm).
    void take_baseline(pid_t server_pid);
    // Waits up to settle_ms for the children to end, then returns what is held.
    footprint settle(int settle_ms = 15000) const;
    // gtest assertions on settle() against the baseline; `when` names the moment.
    void expect_nothing_left(const std::string& when, int settle_ms = 15000) const;
    // gtest assertions on the peak seen while sampling.
    void expect_peak_bounded(const footprint& peak, const std::string& when) const;
};
// Memory the server may gain over its baseline (page granularity and
// allocator noise), far below what a per-connection leak over a test adds.
// An emulator ($SHELFD_RUNNER) also grows its translation cache.
long rss_slack_kib();

// ---- Expected answers and the streaming checker -----------------------------

// Fills out[0, n) with the expected body bytes starting at offset.
using body_fill = std::function<void(int64_t offset, char* out, size_t n)>;

struct expected_answer {
    std::string status_line;       // "HTTP/1.1 200 Ok"
    int64_t content_length = -1;   // -1: no Content-Length line expected
    std::string content_range;     // "" : not checked
    int64_t body_size = 0;         // bytes of body that must arrive
    body_fill fill;                // expected body bytes
    std::string exact_body;        // used when fill is empty
};

// A file of the data directory with its bytes (kept in memory when small).
struct served_file {
    std::string name;
    int64_t size = 0;
    body_fill fill;
};
served_file memory_file(const std::string& name, const std::string& bytes);

// The answer to GET (or HEAD) of the file, whole or with "Range: bytes=first-last"
// (last < 0: "first-", open range).
expected_answer whole_file(const served_file& file, bool head = false);
expected_answer file_range(const served_file& file, int64_t first, int64_t last, bool head = false);
std::string range_header(int64_t first, int64_t last);

// Feeds the raw bytes of an answer as they arrive; compares the header block
// once it is complete and every body byte with the expected one, without
// keeping the body.
class answer_checker {
public:
    explicit answer_checker(expected_answer expected);
    void feed(const char* data, size_t n);
    // The peer closed: checks that the whole answer arrived.
    void finish();
    bool ok() const { return problem_.empty(); }
    bool head_complete() const { return head_done_; }
    // The header block and every expected body byte have arrived.
    bool complete() const { return ok() && head_done_ && body_received_ == expected_.body_size; }
    const std::string& problem() const { return problem_; }
    const std::string& head() const { return head_; }
    int64_t body_received() const { return body_received_; }

private:
    void fail(const std::string& why);
    void check_head();
    void check_body(const char* data, size_t n);
    expected_answer expected_;
    std::string head_;
    bool head_done_ = false;
    int64_t body_received_ = 0;
    std::string problem_;
    std::vector<char> scratch_;
};

// ---- Clients -----------------------------------------------------------------

// Sends the request, reads until the server closes (within timeout_ms, and
// within close_grace_ms once the whole answer is there) and checks the
// answer. Returns "" when it was exact, otherwise what was wrong.
std::string fetch_and_check(int port, const std::string& request, const expected_answer& expected,
                            int timeout_ms = 60000);
constexpr int close_grace_ms = 10000;

// Runs job(i) for i in [0, count) on `threads` threads; returns the problems
// reported by the jobs (empty strings are successes), in job order. Jobs not
// started within limit_ms, or after max_failures problems, are reported as
// skipped, so that a broken server fails the test quickly.
std::vector<std::string> run_parallel(int count, int threads, const std::function<std::string(int)>& job,
                                      int limit_ms = 240000, int max_failures = 20);

// Reads all the connections at once until each peer closes, within
// timeout_ms in total. closed_ms is the monotonic time of the close, or -1.
struct closed_read {
    std::string raw;
    int64_t closed_ms = -1;
};
std::vector<closed_read> read_all_until_close(const std::vector<int>& fds, int timeout_ms);

// Writes a file of `size` bytes whose values encode their offsets (the
// harness's offset_bytes), in pieces, without holding it in memory.
served_file write_offset_file(const std::string& dir, const std::string& name, int64_t size);

// A sparse file of `size` bytes: zeros with a 16-byte marker naming its own
// offset in every 64 KiB block, at a place that moves from block to block.
served_file write_marked_sparse_file(const std::string& dir, const std::string& name, int64_t size);

// "prlimit" when it can be run, else "".
std::string prlimit_command();

// Trims a string for a failure message.
std::string excerpt(const std::string& s, size_t max = 300);
