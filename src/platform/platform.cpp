#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__) || defined(__ANDROID__)
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

namespace shelfd {

void platform_bsd_signal(int sig, signal_handler handler) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: BSD semantics. No SA_RESETHAND: the handler stays installed.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void platform_ignore_signal(int sig) {
    platform_bsd_signal(sig, SIG_IGN);
}

long platform_pread64(int fd, void* buffer, size_t count, int64_t offset) {
#if defined(__ANDROID__) && !defined(__LP64__)
    return pread64(fd, buffer, count, static_cast<off64_t>(offset));
#else
    return pread(fd, buffer, count, static_cast<off_t>(offset));
#endif
}

long platform_sendfile64(int out_fd, int in_fd, int64_t* offset, size_t count) {
#if defined(__ANDROID__) && !defined(__LP64__)
    // 32-bit bionic: sendfile takes a 32-bit off_t, sendfile64 an off64_t.
    off64_t at = static_cast<off64_t>(*offset);
    long sent = sendfile64(out_fd, in_fd, &at, count);
#else
    // glibc with _FILE_OFFSET_BITS=64 (set for every build) maps sendfile to
    // sendfile64 on 32-bit ABIs; on 64-bit ABIs off_t is 64-bit anyway.
    static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed");
    off_t at = static_cast<off_t>(*offset);
    long sent = sendfile(out_fd, in_fd, &at, count);
#endif
    if (sent > 0) *offset = static_cast<int64_t>(at);
    return sent;
}

// musl comes without the kernel's headers, where Linux defines the socket
// query as the terminal one on every machine.
#if !defined(SIOCOUTQ) && defined(TIOCOUTQ)
#define SIOCOUTQ TIOCOUTQ
#endif

int64_t platform_send_queue_bytes(int fd) {
#if defined(SIOCOUTQ)
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
#else
    (void)fd;
    return -1;
#endif
}

static int read_urandom(unsigned char* out, size_t count) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, out + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == count ? 0 : -1;
}

int platform_random_bytes(void* buffer, size_t count) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
#if defined(SYS_getrandom)
    // The system call directly: older bionic and glibc lack the wrapper.
    size_t done = 0;
    while (done < count) {
        long n = syscall(SYS_getrandom, out + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == count) return 0;
#endif
    return read_urandom(out, count);
}

bool platform_close_range(unsigned first, unsigned last) {
#if defined(__ANDROID__) || defined(SHELFD_ANDROID_BUILD)
    // An app's processes run under the system-call filter of Android, which
    // lets close_range through only from Android 14 on; before, the call
    // would end the process with SIGSYS. One close per descriptor is safe
    // everywhere.
    (void)first;
    (void)last;
    return false;
#elif defined(SYS_close_range)
    return syscall(SYS_close_range, first, last, 0) == 0;
#else
    (void)first;
    (void)last;
    return false;
#endif
}

int platform_open_directory(const char* path) {
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Looking up "." needs the search permission that every later lookup
    // needs (an O_PATH open needs none).
    struct stat here;
    if (fstatat(fd, ".", &here, 0) == 0) {
        if (fd > STDERR_FILENO) return fd;
        // A launcher that closed a standard descriptor: the directory must
        // not stand where a child puts its own stdout and stderr.
        int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        return above;
    }
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

int platform_open_below(int dir_fd, const char* name) {
    return openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

int platform_stat_below(int dir_fd, const char* name, struct stat* record) {
    return fstatat(dir_fd, name, record, 0);
}

void platform_write_text(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace shelfd
