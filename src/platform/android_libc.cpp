// The C library functions that the Android build defines itself.
//
// The binaries an app ships are linked statically against musl. An Android
// app and everything it starts run under a seccomp filter that kills the
// process (SIGSYS) at the first system call outside its list, and the list
// depends on the machine and the release. Where musl's wrapper makes a call
// that some release traps, the function is defined here to make the call that
// every release from 8.0 on allows on every machine, and that Linux 3.10 (the
// oldest kernel of an Android 7 device) already has:
//
//   accept, accept4(.., 0)  accept, or nothing (arm64)  -> accept4
//   dup2                    dup2, or nothing (arm64)    -> dup3
//   fork                    fork                        -> clone
//   inotify_init(1)         inotify_init on ENOSYS      -> inotify_init1
//   open                    open                        -> openat
//   poll                    poll                        -> ppoll
//   select                  select, _newselect          -> pselect6
//   stat, lstat, fstatat    stat, lstat; statx on arm   -> newfstatat; fstatat64 on arm
//   fstat                   statx on arm                -> fstat64 on arm
//
// and on 32-bit ARM, where musl's time_t has 64 bits and its clock and socket
// timeout calls may take the *_time64 calls and options that Android allows
// only from Android 11 on (and Linux only from 5.1 on):
//
//   clock_gettime, time     clock_gettime64             -> clock_gettime
//   setsockopt SO_*TIMEO    the 64-bit time option      -> the 32-bit one
//
// The program's own objects come before the C library in the link, so the
// linker takes these definitions and never looks for musl's. Built only into
// the Android binaries (CMakeLists.txt); the rest of the code calls the
// standard functions as everywhere.
#if defined(SHELFD_ANDROID_BUILD)

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

#if defined(__arm__)
// The kernel's struct stat64 of 32-bit ARM, which fstat64 and fstatat64 fill.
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
    unsigned long st_atime_sec;
    unsigned long st_atime_nsec;
    unsigned long st_mtime_sec;
    unsigned long st_mtime_nsec;
    unsigned long st_ctime_sec;
    unsigned long st_ctime_nsec;
    unsigned long long st_ino;
};
static_assert(sizeof(kernel_stat64) == 104, "the kernel's struct stat64 of ARM");

int from_kernel(int result, const kernel_stat64& k, struct stat* st) {
    if (result != 0) return result;
    *st = {};
    st->st_dev = k.st_dev;
    st->st_ino = k.st_ino;
    st->st_mode = k.st_mode;
    st->st_nlink = k.st_nlink;
    st->st_uid = k.st_uid;
    st->st_gid = k.st_gid;
    st->st_rdev = k.st_rdev;
    st->st_size = k.st_size;
    st->st_blksize = k.st_blksize;
    st->st_blocks = k.st_blocks;
    st->st_atim = {static_cast<time_t>(k.st_atime_sec), static_cast<long>(k.st_atime_nsec)};
    st->st_mtim = {static_cast<time_t>(k.st_mtime_sec), static_cast<long>(k.st_mtime_nsec)};
    st->st_ctim = {static_cast<time_t>(k.st_ctime_sec), static_cast<long>(k.st_ctime_nsec)};
    return 0;
}

int stat_at(int dir_fd, const char* path, struct stat* st, int flags) {
    kernel_stat64 k;
    return from_kernel(static_cast<int>(syscall(SYS_fstatat64, dir_fd, path, &k, flags)), k, st);
}
#else
// On the 64-bit machines musl's struct stat is the kernel's.
#if defined(__x86_64__)
static_assert(sizeof(struct stat) == 144, "the kernel's struct stat of x86_64");
#else
static_assert(sizeof(struct stat) == 128, "the kernel's struct stat of arm64");
#endif
int stat_at(int dir_fd, const char* path, struct stat* st, int flags) {
    return static_cast<int>(syscall(SYS_newfstatat, dir_fd, path, st, flags));
}
#endif

// The kernel's timespec of the calls that predate 64-bit time on 32-bit
// machines (ppoll, pselect6, clock_gettime): two longs on every machine.
struct kernel_timespec {
    long tv_sec;
    long tv_nsec;
};

long clamp_seconds(time_t seconds) {
    return seconds > LONG_MAX ? LONG_MAX : static_cast<long>(seconds);
}

// musl keeps the thread's id in its thread record, right before the thread's
// errno, at a place that depends on the machine; raise() and abort() signal
// that id. Found in the parent and checked there against the kernel's id and
// errno's place; nullptr when the record is not laid out as expected.
int* thread_id_slot() {
#if defined(__x86_64__)
    constexpr size_t offset = 6 * sizeof(void*);  // self, dtv, prev, next, sysinfo, canary
#else
    constexpr size_t offset = 4 * sizeof(void*);  // self, prev, next, sysinfo
#endif
    int* slot = reinterpret_cast<int*>(reinterpret_cast<char*>(pthread_self()) + offset);
    if (&errno != slot + 1 || *slot != static_cast<int>(syscall(SYS_gettid))) return nullptr;
    return slot;
}

}  // namespace

extern "C" {

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    return static_cast<int>(syscall(SYS_accept4, fd, address, length, flags));
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
    return accept4(fd, address, length, 0);
}

int dup2(int old_fd, int new_fd) {
    if (old_fd == new_fd) return fcntl(old_fd, F_GETFD) < 0 ? -1 : old_fd;
    int result;
    do {
        result = static_cast<int>(syscall(SYS_dup3, old_fd, new_fd, 0));
    } while (result < 0 && errno == EBUSY);
    return result;
}

// The program has one thread, so beside the call itself only the thread's id
// in musl's record needs to follow (what musl's own fork does besides).
// Signals stay blocked meanwhile, so no handler runs in the child before.
pid_t fork(void) {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    int* slot = thread_id_slot();
    long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0 && slot != nullptr) *slot = static_cast<int>(syscall(SYS_gettid));
    int saved = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return static_cast<pid_t>(pid);
}

// musl defines the four in one object: all four here, so that it is not
// linked beside them.
int inotify_init1(int flags) {
    return static_cast<int>(syscall(SYS_inotify_init1, flags));
}

int inotify_init(void) {
    return inotify_init1(0);
}

int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    return static_cast<int>(syscall(SYS_inotify_add_watch, fd, path, mask));
}

int inotify_rm_watch(int fd, int watch) {
    return static_cast<int>(syscall(SYS_inotify_rm_watch, fd, watch));
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_LARGEFILE, mode));
}

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    kernel_timespec limit = {timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
    return static_cast<int>(
        syscall(SYS_ppoll, fds, count, timeout_ms >= 0 ? &limit : nullptr, nullptr, _NSIG / 8));
}

// Like musl's select, it leaves *timeout as it was.
int select(int count, fd_set* read_set, fd_set* write_set, fd_set* except_set, struct timeval* timeout) {
    kernel_timespec limit = {};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        time_t extra = static_cast<time_t>(timeout->tv_usec / 1000000);
        time_t seconds = timeout->tv_sec > std::numeric_limits<time_t>::max() - extra
                             ? std::numeric_limits<time_t>::max()
                             : timeout->tv_sec + extra;
        limit = {clamp_seconds(seconds), static_cast<long>(timeout->tv_usec % 1000000) * 1000L};
    }
    // No signal mask: the sixth argument may be null.
    return static_cast<int>(syscall(SYS_pselect6, count, read_set, write_set, except_set,
                                    timeout != nullptr ? &limit : nullptr, nullptr));
}

int fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
    return stat_at(dir_fd, path, st, flags);
}

int stat(const char* path, struct stat* st) {
    return stat_at(AT_FDCWD, path, st, 0);
}

int lstat(const char* path, struct stat* st) {
    return stat_at(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

int fstat(int fd, struct stat* st) {
#if defined(__arm__)
    kernel_stat64 k;
    return from_kernel(static_cast<int>(syscall(SYS_fstat64, fd, &k)), k, st);
#else
    return static_cast<int>(syscall(SYS_fstat, fd, st));
#endif
}

#if defined(__arm__)
int clock_gettime(clockid_t clock, struct timespec* now) {
    kernel_timespec k;
    if (syscall(SYS_clock_gettime32, clock, &k) != 0) return -1;
    now->tv_sec = k.tv_sec;
    now->tv_nsec = k.tv_nsec;
    return 0;
}

time_t time(time_t* out) {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

// The socket timeouts in the form every kernel knows: a timeval of two longs
// under the option's first number.
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    constexpr int receive_timeout_32 = 20;
    constexpr int send_timeout_32 = 21;
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (length < sizeof(struct timeval)) {
            errno = EINVAL;
            return -1;
        }
        const struct timeval* limit = static_cast<const struct timeval*>(value);
        long old[2] = {clamp_seconds(limit->tv_sec), static_cast<long>(limit->tv_usec)};
        return static_cast<int>(syscall(SYS_setsockopt, fd, level,
                                        name == SO_RCVTIMEO ? receive_timeout_32 : send_timeout_32,
                                        old, sizeof old));
    }
    return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
}
#endif

}  // extern "C"

#endif  // SHELFD_ANDROID_BUILD
