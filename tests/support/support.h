// Helpers shared by the unit, end-to-end, load and fuzz code: temporary
// directories, files, byte patterns and waiting on the monotonic clock. Plain functions of the C library and
// the standard library only, so that every kind of test can link them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// A fresh directory under $TMPDIR (else /tmp) named <tag>-XXXXXX; aborts
// when none can be made.
std::string make_temp_dir(const char* tag = "shelfd-test");
// Removes path and everything below it, without following links.
void remove_tree(const std::string& path);
// Writes bytes to path, replacing it; aborts on any failure.
void write_file(const std::string& path, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// The byte stored at offset in the test files: a hash of the offset, so that
// a byte from any wrong place (a shifted range, a repeated or lost piece,
// a wrong page) shows at once.
char offset_byte(uint64_t offset);
// count bytes of that pattern starting at offset first.
std::string offset_bytes(uint64_t first, size_t count);

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();
// Seconds of the wall clock as the server reads it (clock_gettime). time()
// reads a coarser copy that can lag it by a clock tick as a second turns
// over, so a test that brackets the server's Date with time() can miss it.
int64_t wall_clock_seconds();
// Polls done every step_ms until it holds (true) or timeout_ms have passed
// (false).
bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms = 20);

// A temporary directory removed with its contents when this goes out of scope.
class temp_dir {
public:
    explicit temp_dir(const char* tag = "shelfd-test") : path_(make_temp_dir(tag)) {}
    ~temp_dir() { remove_tree(path_); }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test_support
