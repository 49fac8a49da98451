// The system calls whose C library wrappers make the same call on every
// C library and machine shelfd is built for (glibc, bionic, the musl of the
// Android binaries); the ones that differ are in platform_linux.cpp and
// platform_android.cpp.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

#include "core/text_buffer.h"

namespace shelfd {

// Declared with the text buffers (the ground layer, which makes no system
// call itself).
void out_of_memory() {
    platform::write_text(STDERR_FILENO, "shelfd: out of memory\n");
    platform::exit_now(1);
}

}  // namespace shelfd

namespace shelfd::platform {

int close(int fd) {
    return ::close(fd);
}

long read(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}

long write(int fd, const void* bytes, size_t count) {
    return ::write(fd, bytes, count);
}

long pread(int fd, void* buffer, size_t count, int64_t offset) {
#if defined(__ANDROID__) && !defined(__LP64__)
    // 32-bit bionic: pread takes a 32-bit off_t, pread64 an off64_t.
    return ::pread64(fd, buffer, count, static_cast<off64_t>(offset));
#else
    // glibc and musl with _FILE_OFFSET_BITS=64 (set for every build): a
    // 64-bit off_t on every machine.
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed");
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
#endif
}

int pipe2(int ends[2], int flags) {
    return ::pipe2(ends, flags);
}

int set_nonblocking(int fd, bool on) {
    int value = on ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &value);
}

int change_dir(const char* path) {
    return ::chdir(path);
}

char* current_dir() {
    // Allocated by the C library at whatever length the name has.
    return ::getcwd(nullptr, 0);
}

int open_directory(const char* path) {
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Looking up "." needs the search permission that every later lookup
    // needs (an O_PATH open needs none).
    struct stat here;
    if (stat_at(fd, ".", &here, 0) == 0) {
        if (fd > STDERR_FILENO) return fd;
        // A launcher that closed a standard descriptor: the directory must
        // not stand where a child puts its own stdout and stderr.
        int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        return above;
    }
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

int open_below(int dir_fd, const char* name) {
    return open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int stat_below(int dir_fd, const char* name, struct stat* record) {
    return stat_at(dir_fd, name, record, 0);
}

// The kernel's record of one entry of a directory listing (getdents64).
struct listed_entry {
    uint64_t inode;
    int64_t next_offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

bool each_open_descriptor(int first, void (*visit)(int fd, void* context), void* context) {
    // getdents64 directly: the C libraries' directory streams allocate, and
    // musl's opendir makes a call Android's filter traps.
    int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    alignas(8) char records[2048];
    for (;;) {
        long got = ::syscall(SYS_getdents64, listing, records, sizeof records);
        if (got <= 0) break;  // the end, or a listing that failed part way
        for (long at = 0; at < got;) {
            const listed_entry* entry = reinterpret_cast<const listed_entry*>(records + at);
            at += entry->length;
            // "." and ".." are not numbers.
            if (entry->name[0] < '0' || entry->name[0] > '9') continue;
            long fd = 0;
            for (const char* digit = entry->name; *digit >= '0' && *digit <= '9' && fd <= INT32_MAX; digit++)
                fd = fd * 10 + (*digit - '0');
            if (fd >= first && fd <= INT32_MAX && fd != listing) visit(static_cast<int>(fd), context);
        }
    }
    ::close(listing);
    return true;
}

bool each_directory_entry(int dir_fd, void (*visit)(const char* name, unsigned char type, void* context),
                          void* context) {
    // Its own descriptor of the folder, open for reading (dir_fd may be a
    // path-only one), listed with getdents64 directly for the same reasons
    // as above.
    int listing = open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    alignas(8) static char records[32768];
    bool whole = true;
    for (;;) {
        long got = ::syscall(SYS_getdents64, listing, records, sizeof records);
        if (got == 0) break;
        if (got < 0) {
            whole = false;
            break;
        }
        for (long at = 0; at < got;) {
            const listed_entry* entry = reinterpret_cast<const listed_entry*>(records + at);
            at += entry->length;
            if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0) continue;
            visit(entry->name, entry->type, context);
        }
    }
    ::close(listing);
    return whole;
}

void write_text(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

int watch_add(int watch_fd, const char* path, uint32_t mask) {
    return static_cast<int>(::syscall(SYS_inotify_add_watch, watch_fd, path, mask));
}

int socket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}

int set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
    return ::bind(fd, address, length);
}

int listen(int fd, int backlog) {
    return ::listen(fd, backlog);
}

int socket_name(int fd, struct sockaddr* address, socklen_t* length) {
    return ::getsockname(fd, address, length);
}

long send(int fd, const void* bytes, size_t count, int flags) {
    return ::send(fd, bytes, count, flags);
}

long recv(int fd, void* buffer, size_t count, int flags) {
    return ::recv(fd, buffer, count, flags);
}

int shutdown(int fd, int how) {
    return ::shutdown(fd, how);
}

long sendfile(int out_fd, int in_fd, int64_t* offset, size_t count) {
#if defined(__ANDROID__) && !defined(__LP64__)
    // 32-bit bionic: sendfile takes a 32-bit off_t, sendfile64 an off64_t.
    off64_t at = static_cast<off64_t>(*offset);
    long sent = ::sendfile64(out_fd, in_fd, &at, count);
#else
    // glibc and musl map sendfile to the 64-bit call on 32-bit machines
    // (_FILE_OFFSET_BITS=64); on 64-bit ones off_t is 64-bit anyway.
    off_t at = static_cast<off_t>(*offset);
    long sent = ::sendfile(out_fd, in_fd, &at, count);
#endif
    if (sent > 0) *offset = static_cast<int64_t>(at);
    return sent;
}

// musl comes without the kernel's headers, where Linux defines the socket
// query as the terminal one on every machine.
#if !defined(SIOCOUTQ) && defined(TIOCOUTQ)
#define SIOCOUTQ TIOCOUTQ
#endif

int64_t send_queue_bytes(int fd) {
#if defined(SIOCOUTQ)
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
#else
    (void)fd;
    return -1;
#endif
}

pid_t reap_child() {
    return ::waitpid(-1, nullptr, WNOHANG);
}

void exit_now(int status) {
    ::_exit(status);
}

void bsd_signal(int sig, signal_handler handler) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: BSD semantics. No SA_RESETHAND: the handler stays installed.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

void ignore_signal(int sig) {
    bsd_signal(sig, SIG_IGN);
}

static int read_urandom(unsigned char* out, size_t count) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == count ? 0 : -1;
}

int random_bytes(void* buffer, size_t count) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
#if defined(SYS_getrandom)
    // The system call directly: older bionic and glibc lack the wrapper.
    size_t done = 0;
    while (done < count) {
        long n = ::syscall(SYS_getrandom, out + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == count) return 0;
#endif
    return read_urandom(out, count);
}

}  // namespace shelfd::platform
