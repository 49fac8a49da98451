// The calls that differ between the builds, for glibc and for Android's own
// C library (bionic), whose wrappers already make the calls their systems
// allow: each is the C library's own. The static musl binaries an Android
// app ships have theirs in platform_android.cpp (CMakeLists.txt picks one).
#include "platform/platform.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace shelfd::platform {

const char* prepare_fork() {
    return nullptr;
}

void keep_allocations_beside_image() {}

int open(const char* path, int flags) {
    return ::open(path, flags);
}

int open_at(int dir_fd, const char* path, int flags) {
    return ::openat(dir_fd, path, flags);
}

int fstat(int fd, struct stat* status) {
    return ::fstat(fd, status);
}

int stat(const char* path, struct stat* status) {
    return ::stat(path, status);
}

int stat_at(int dir_fd, const char* path, struct stat* status, int flags) {
    return ::fstatat(dir_fd, path, status, flags);
}

int dup2(int from, int to) {
    return ::dup2(from, to);
}

bool close_range(unsigned first, unsigned last) {
#if defined(__ANDROID__)
    // An app's processes run under the system-call filter of Android, which
    // lets close_range through only from Android 13 on; before, the call
    // would end the process with SIGSYS.
    (void)first;
    (void)last;
    return false;
#elif defined(SYS_close_range)
    return ::syscall(SYS_close_range, first, last, 0) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
}

int watch_start(int flags) {
    return ::inotify_init1(flags);
}

int set_timeout_option(int fd, int name, int64_t ms) {
    struct timeval limit = {};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    return ::setsockopt(fd, SOL_SOCKET, name, &limit, sizeof limit);
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    return ::accept4(fd, address, length, 0);
}

int poll(struct pollfd* entries, unsigned count, int timeout_ms) {
    return ::poll(entries, count, timeout_ms);
}

void pause_ms(int ms) {
    // A signal may end the pause early: the callers only need to yield.
    struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
    ::nanosleep(&pause, nullptr);
}

// The C library found the vDSO at its start-up.
void find_clock_pages() {}

int64_t monotonic_ms() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t wall_clock_seconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

pid_t fork() {
    return ::fork();
}

}  // namespace shelfd::platform
