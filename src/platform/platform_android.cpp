// The calls that differ between the builds, for the static musl binaries an
// Android app ships (CMakeLists.txt builds this file into them in place of
// platform_linux.cpp).
//
// An Android app and everything it starts run under a seccomp filter that
// ends the process (SIGSYS) at the first system call outside its list, and
// the list depends on the machine and the release. Where musl's wrapper
// makes a call that some release traps, the function here makes the call
// that every release from 8.0 on allows on every machine, and that Linux 3.10
// (the oldest kernel of an Android 7 device) already has:
//
//   function      musl's wrapper calls            here
//   accept        accept, or nothing (arm64)      accept4
//   dup2          dup2, or nothing (arm64)        dup3
//   fork          fork, and blocks every signal   clone
//   watch_start   inotify_init1, and links        inotify_init1 alone
//                 inotify_init beside it
//   open          open                            openat
//   poll          poll                            ppoll
//   stat          stat; statx on arm              newfstatat; fstatat64 on arm
//   stat_at       newfstatat; statx on arm        newfstatat; fstatat64 on arm
//   fstat         fstat; statx on arm             fstat; fstat64 on arm
//
// and on 32-bit ARM, where musl's time_t has 64 bits and its clock, sleep and
// socket timeout calls may take the *_time64 calls and options that Android
// allows only from Android 11 on (and Linux only from 5.1 on):
//
//   monotonic_ms, wall_clock_seconds  clock_gettime64   clock_gettime
//   pause_ms                          clock_nanosleep   nanosleep
//   set_timeout_option                the 64-bit option the 32-bit one
//
// No C library function is replaced: the program calls these by their own
// names, and musl's wrappers of the same calls are simply never linked.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace shelfd::platform {

namespace {

// The kernel's timespec of the calls that predate 64-bit time on 32-bit
// machines (ppoll, clock_gettime, nanosleep): two longs on every
// machine.
struct kernel_timespec {
    long tv_sec;
    long tv_nsec;
};

#if defined(__arm__)
// Seconds for a kernel long of 32-bit ARM.
long clamp_seconds(int64_t seconds) {
    return seconds > LONG_MAX ? LONG_MAX : static_cast<long>(seconds);
}

// The kernel's struct stat64 of 32-bit ARM, which fstat64 and fstatat64
// fill. Its times have 32 bits; the kernel's headers call them unsigned, but
// the kernel stores a signed time cut to 32 bits. Read signed, as the clock
// (clock_gettime's 32-bit seconds) is read: 1901-12-13 20:45:52 to
// 2038-01-19 03:14:07 UTC come out right, as on the 64-bit machines, and a
// file and the clock of one moment agree outside that span too.
struct kernel_stat64 {
    unsigned long long st_dev;
    unsigned char pad0[4];
    unsigned long truncated_ino;
    unsigned int st_mode;
    unsigned int st_nlink;
    unsigned long st_uid;
    unsigned long st_gid;
    unsigned long long st_rdev;
    unsigned char pad3[4];
    long long st_size;
    unsigned long st_blksize;
    unsigned long long st_blocks;
    long st_atime_sec;
    unsigned long st_atime_nsec;
    long st_mtime_sec;
    unsigned long st_mtime_nsec;
    long st_ctime_sec;
    unsigned long st_ctime_nsec;
    unsigned long long st_ino;
};
static_assert(sizeof(kernel_stat64) == 104, "the kernel's struct stat64 of ARM");

int from_kernel(long result, const kernel_stat64& k, struct stat* status) {
    if (result != 0) return static_cast<int>(result);
    *status = {};
    status->st_dev = k.st_dev;
    status->st_ino = k.st_ino;
    status->st_mode = k.st_mode;
    status->st_nlink = k.st_nlink;
    status->st_uid = k.st_uid;
    status->st_gid = k.st_gid;
    status->st_rdev = k.st_rdev;
    status->st_size = k.st_size;
    status->st_blksize = k.st_blksize;
    status->st_blocks = k.st_blocks;
    status->st_atim = {static_cast<time_t>(k.st_atime_sec), static_cast<long>(k.st_atime_nsec)};
    status->st_mtim = {static_cast<time_t>(k.st_mtime_sec), static_cast<long>(k.st_mtime_nsec)};
    status->st_ctim = {static_cast<time_t>(k.st_ctime_sec), static_cast<long>(k.st_ctime_nsec)};
    return 0;
}
#else
// On the 64-bit machines musl's struct stat is the kernel's.
#if defined(__x86_64__)
static_assert(sizeof(struct stat) == 144, "the kernel's struct stat of x86_64");
#elif defined(__aarch64__)
static_assert(sizeof(struct stat) == 128, "the kernel's struct stat of arm64");
#endif
#endif

#if defined(__arm__)
// The 32-bit call every release allows, not musl's clock_gettime64; its
// seconds are signed, as the file times are read.
int64_t clock_seconds(clockid_t clock, long* nanoseconds) {
    kernel_timespec now = {};
    ::syscall(SYS_clock_gettime32, clock, &now);
    *nanoseconds = now.tv_nsec;
    return now.tv_sec;
}
#else
// musl's clock_gettime: the kernel's vDSO where there is one, no call at all.
int64_t clock_seconds(clockid_t clock, long* nanoseconds) {
    struct timespec now = {};
    ::clock_gettime(clock, &now);
    *nanoseconds = now.tv_nsec;
    return static_cast<int64_t>(now.tv_sec);
}
#endif

// musl keeps the thread's id in its thread record, right before the
// thread's errno, at a place that depends on the machine; raise(), abort()
// and the stdio locks use it. A child made by a bare clone must write its
// own id there. nullptr until prepare_fork found it.
int* thread_id_slot = nullptr;

}  // namespace

const char* prepare_fork() {
#if defined(__x86_64__)
    constexpr size_t offset = 6 * sizeof(void*);  // self, dtv, prev, next, sysinfo, canary
#else
    constexpr size_t offset = 4 * sizeof(void*);  // self, prev, next, sysinfo
#endif
    int* at = reinterpret_cast<int*>(reinterpret_cast<char*>(pthread_self()) + offset);
    // Checked against the kernel's id and errno's place: a musl whose record
    // is laid out otherwise is refused, not written into.
    if (&errno != at + 1 || *at != static_cast<int>(::syscall(SYS_gettid)))
        return "the C library's thread record is not laid out as this build expects (musl's, "
               "with the thread id before errno)";
    thread_id_slot = at;
    return nullptr;
}

void keep_allocations_beside_image() {
    // musl's allocator takes a page for its records from the break, unless
    // growing the break fails, when it maps them like everything else
    // (beside the image). A page held just above the break makes the one
    // attempt fail; it is given back at once.
    long page = sysconf(_SC_PAGESIZE);
    void* start = reinterpret_cast<void*>(syscall(SYS_brk, 0));
    void* block = mmap(start, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    if (block == start) {
        // Through a volatile pointer: the compiler would drop a bare pair.
        static void* volatile first;
        first = malloc(1);
        free(first);
    }
    munmap(block, static_cast<size_t>(page));
}

int open(const char* path, int flags) {
    return open_at(AT_FDCWD, path, flags);
}

int open_at(int dir_fd, const char* path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, dir_fd, path, flags | O_LARGEFILE, 0));
}

int stat_at(int dir_fd, const char* path, struct stat* status, int flags) {
#if defined(__arm__)
    kernel_stat64 k;
    return from_kernel(::syscall(SYS_fstatat64, dir_fd, path, &k, flags), k, status);
#else
    return static_cast<int>(::syscall(SYS_newfstatat, dir_fd, path, status, flags));
#endif
}

int stat(const char* path, struct stat* status) {
    return stat_at(AT_FDCWD, path, status, 0);
}

int fstat(int fd, struct stat* status) {
#if defined(__arm__)
    kernel_stat64 k;
    return from_kernel(::syscall(SYS_fstat64, fd, &k), k, status);
#else
    return static_cast<int>(::syscall(SYS_fstat, fd, status));
#endif
}

int dup2(int from, int to) {
    if (from == to) return ::fcntl(from, F_GETFD) < 0 ? -1 : from;
    int result;
    do {
        result = static_cast<int>(::syscall(SYS_dup3, from, to, 0));
    } while (result < 0 && errno == EBUSY);
    return result;
}

bool close_range(unsigned, unsigned) {
    // Android's filter lets close_range through only from Android 13 on;
    // before, the call would end the process.
    return false;
}

int watch_start(int flags) {
    return static_cast<int>(::syscall(SYS_inotify_init1, flags));
}

int set_timeout_option(int fd, int name, int64_t ms) {
#if defined(__arm__)
    // The form every kernel knows: a timeval of two longs under the option's
    // first number (musl would take the 64-bit one).
    constexpr int receive_timeout_32 = 20;
    constexpr int send_timeout_32 = 21;
    long limit[2] = {clamp_seconds(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    return static_cast<int>(::syscall(SYS_setsockopt, fd, SOL_SOCKET,
                                      name == SO_RCVTIMEO ? receive_timeout_32 : send_timeout_32, limit,
                                      sizeof limit));
#else
    struct timeval limit = {};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    return ::setsockopt(fd, SOL_SOCKET, name, &limit, sizeof limit);
#endif
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    return static_cast<int>(::syscall(SYS_accept4, fd, address, length, 0));
}

int poll(struct pollfd* entries, unsigned count, int timeout_ms) {
    kernel_timespec limit = {timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
    return static_cast<int>(
        ::syscall(SYS_ppoll, entries, count, timeout_ms >= 0 ? &limit : nullptr, nullptr, _NSIG / 8));
}

void pause_ms(int ms) {
    // A signal may end the pause early: the callers only need to yield.
    kernel_timespec pause = {ms / 1000, ms % 1000 * 1000000L};
    ::syscall(SYS_nanosleep, &pause, nullptr);
}

void find_clock_pages() {
    long nanoseconds;
    clock_seconds(CLOCK_MONOTONIC, &nanoseconds);
}

int64_t monotonic_ms() {
    long nanoseconds;
    int64_t seconds = clock_seconds(CLOCK_MONOTONIC, &nanoseconds);
    return seconds * 1000 + nanoseconds / 1000000;
}

int64_t wall_clock_seconds() {
    long nanoseconds;
    return clock_seconds(CLOCK_REALTIME, &nanoseconds);
}

// The program has one thread and no fork handlers, so of what musl's own
// fork does beside the call only the thread's id in its record needs to
// follow. musl blocks every signal around that; the server's handlers
// neither raise nor abort, so the child's first instructions need no such
// guard, which saves four calls a connection.
pid_t fork() {
    long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) *thread_id_slot = static_cast<int>(::syscall(SYS_gettid));
    return static_cast<pid_t>(pid);
}

}  // namespace shelfd::platform
