// Every system call the server makes, and nothing else: the one place that
// knows the C libraries and kernels shelfd is built for apart.
//
// The rest of the code calls these, never the C library's wrappers of system
// calls (a check of the objects, tests/scripts/check_platform_seam.py, holds
// it to that). Each build links one implementation of the calls that differ:
//
//   platform_linux.cpp    glibc, and Android's own C library (bionic)
//   platform_android.cpp  the static musl binaries an Android app ships
//
// chosen in CMakeLists.txt; what is the same on every C library is in
// platform.cpp. The Android binaries run under Android's app system-call
// filter, which ends the process (SIGSYS) at the first call outside its list
// for the machine and release: there each function makes the call that every
// release from 8.0 on allows on every machine, and that Linux 3.10 already
// has, whatever musl's own wrapper would make.
//
// Unless said otherwise, a function returns what the system call returns:
// -1 (with errno) on a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace shelfd::platform {

// ---- Start-up -----------------------------------------------------------------

// Readies what fork() needs. nullptr when it can be used, else a line (no
// newline) that says why not: the server then stops at start-up.
const char* prepare_fork();
// Keeps the memory allocator's records beside the program's image rather
// than in a break area of their own, far from it: every fork copies, and
// every child's exit frees, the page tables of each distant area, and a
// static-pie program's break lies in one (measured: a third of a
// connection's processor time goes to page tables). Call first in main,
// before anything allocates. Does nothing where the allocator keeps nothing
// there (glibc's static start-up already placed its thread block in the
// break).
void keep_allocations_beside_image();

// ---- Files and descriptors ------------------------------------------------------

// Opens an existing name (flags as open's, without O_CREAT).
int open(const char* path, int flags);
// The same relative to the directory dir_fd (AT_FDCWD: the working one).
int open_at(int dir_fd, const char* path, int flags);
int close(int fd);
long read(int fd, void* buffer, size_t count);
long write(int fd, const void* bytes, size_t count);
// Reads up to count bytes at offset without moving the file offset. Offsets
// are 64-bit on every machine.
long pread(int fd, void* buffer, size_t count, int64_t offset);
int fstat(int fd, struct stat* status);
int stat(const char* path, struct stat* status);
// flags: 0 or AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH.
int stat_at(int dir_fd, const char* path, struct stat* status, int flags);
int dup2(int from, int to);
// Opens the directory path for looking names up relative to it (O_PATH: no
// read permission needed, and nothing but lookups possible) and checks that
// names can be looked up in it (search permission). The descriptor (never
// one of the standard three), or -1 with errno on a failure.
int open_directory(const char* path);
// Opens name, relative to the directory dir_fd, read-only without waiting (a
// named pipe without a writer would block the open for ever) and without
// taking a terminal.
int open_below(int dir_fd, const char* name);
// Looks name up relative to the directory dir_fd, following links.
int stat_below(int dir_fd, const char* name, struct stat* record);
int pipe2(int ends[2], int flags);
// Sets or clears the descriptor's non-blocking mode in one call.
int set_nonblocking(int fd, bool on);
int change_dir(const char* path);
// The working directory as an absolute name in memory of malloc, or nullptr.
char* current_dir();
// Calls visit(fd, context) for every descriptor the process has open from
// first on, as the system lists them (the listing's own descriptor left
// out); visit may close the one it is given. False when there is no list to
// read (no /proc).
bool each_open_descriptor(int first, void (*visit)(int fd, void* context), void* context);
// Calls visit with the name and the kernel's type (DT_REG, DT_DIR, DT_LNK,
// DT_UNKNOWN, ...) of every entry of the folder open on dir_fd but "." and
// "..", in the folder's own order. One static listing area: not for two
// threads at once. False when the folder could not be opened or its listing
// failed part way (what was listed until then was visited).
bool each_directory_entry(int dir_fd, void (*visit)(const char* name, unsigned char type, void* context),
                          void* context);
// Closes every open descriptor from first to last, both included, in one
// call. False when the system cannot (a kernel before Linux 5.9, a
// system-call filter that refuses it: Android's before Android 13, so never
// in an Android build): the caller then closes them one by one.
bool close_range(unsigned first, unsigned last);
// Writes a whole text to a descriptor, ignoring failures (for messages).
void write_text(int fd, const char* text);

// ---- The data directory's watch --------------------------------------------------

int watch_start(int flags);  // inotify_init1
int watch_add(int watch_fd, const char* path, uint32_t mask);

// ---- Sockets ----------------------------------------------------------------------

int socket(int domain, int type, int protocol);
// An int-valued option (SO_REUSEADDR, TCP_CORK...).
int set_int_option(int fd, int level, int name, int value);
// SO_SNDTIMEO or SO_RCVTIMEO, in milliseconds (0: no limit).
int set_timeout_option(int fd, int name, int64_t ms);
int bind(int fd, const struct sockaddr* address, socklen_t length);
int listen(int fd, int backlog);
int socket_name(int fd, struct sockaddr* address, socklen_t* length);
int accept(int fd, struct sockaddr* address, socklen_t* length);
long send(int fd, const void* bytes, size_t count, int flags);
long recv(int fd, void* buffer, size_t count, int flags);
int shutdown(int fd, int how);
// Sends up to count bytes of the file in_fd, from *offset on, to the socket
// out_fd with the kernel's file-to-socket copy and advances *offset by what
// was sent.
long sendfile(int out_fd, int in_fd, int64_t* offset, size_t count);
// Bytes the socket's send queue still holds (sent but not acknowledged, or
// not sent yet), or -1 when the system cannot tell.
int64_t send_queue_bytes(int fd);

// ---- Waiting and time ---------------------------------------------------------------

// timeout_ms < 0: no limit.
int poll(struct pollfd* entries, unsigned count, int timeout_ms);
void pause_ms(int ms);
// Milliseconds of the monotonic clock (from an arbitrary start), for
// deadlines that a change of the wall clock cannot move.
int64_t monotonic_ms();
// Seconds since 1970 of the wall clock, read as file times are read
// (see stat), so that a clock and a file time of one moment agree.
int64_t wall_clock_seconds();
// Reads the clock once, in the server before it forks, so that the C
// library has found the kernel's pages for reading the clock without a call
// (the vDSO) before any child: musl looks them up at the first reading, and a
// child that did so would fault in and write pages of its own for it.
void find_clock_pages();

// ---- Processes and signals -------------------------------------------------------------

// fork(2); only after prepare_fork() said yes.
pid_t fork();
// Reaps one ended child without waiting: its pid, 0 when none has ended.
pid_t reap_child();
[[noreturn]] void exit_now(int status);

using signal_handler = void (*)(int);
// Installs handler for sig BSD-style: it stays installed after each delivery
// and interrupted system calls are restarted where the system allows it.
void bsd_signal(int sig, signal_handler handler);
// Ignores sig (SIG_IGN).
void ignore_signal(int sig);
// Fills buffer with count bytes from the system's secure random source.
// Returns 0, or -1 when no secure source answered.
int random_bytes(void* buffer, size_t count);

}  // namespace shelfd::platform
