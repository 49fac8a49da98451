// Thin layer over the system interfaces that differ between the C libraries
// shelfd is built with (glibc, musl, Android's bionic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

namespace shelfd {

using signal_handler = void (*)(int);

// Installs handler for sig BSD-style: it stays installed after each delivery
// and interrupted system calls are restarted where the system allows it.
void platform_bsd_signal(int sig, signal_handler handler);
// Ignores sig (SIG_IGN).
void platform_ignore_signal(int sig);
// Reads up to count bytes at offset without moving the file offset: what
// pread returns (-1 with errno on a failure).
long platform_pread64(int fd, void* buffer, size_t count, int64_t offset);
// Sends up to count bytes of the file in_fd, from *offset on, to the socket
// out_fd with the kernel's file-to-socket copy and advances *offset by what
// was sent: what sendfile returns (-1 with errno on a failure). Offsets are
// 64-bit on every ABI.
long platform_sendfile64(int out_fd, int in_fd, int64_t* offset, size_t count);
// Bytes the socket's send queue still holds (sent but not acknowledged, or
// not sent yet), or -1 when the system cannot tell.
int64_t platform_send_queue_bytes(int fd);
// Fills buffer with count bytes from the system's secure random source.
// Returns 0, or -1 when no secure source answered.
int platform_random_bytes(void* buffer, size_t count);
// Closes every open descriptor from first to last, both included, in one
// call. False when the system cannot (a kernel before Linux 5.9, C library
// headers without the call, a system-call filter that refuses it; always on
// Android, whose filter ends a process that makes the call before Android 14):
// the caller then closes them one by one.
bool platform_close_range(unsigned first, unsigned last);
// Opens the directory path for looking names up relative to it (O_PATH: no
// read permission needed, and nothing but lookups possible) and checks that
// names can be looked up in it (search permission). The descriptor (never
// one of the standard three), or -1 with errno on a failure.
int platform_open_directory(const char* path);
// Opens name, relative to the directory dir_fd, read-only without waiting (a
// named pipe without a writer would block the open for ever) and without
// taking a terminal: the descriptor, or -1 with errno.
int platform_open_below(int dir_fd, const char* name);
// Looks name up relative to the directory dir_fd, following links, into
// *record: 0, or -1 with errno.
int platform_stat_below(int dir_fd, const char* name, struct stat* record);
// Writes a whole text to a descriptor, ignoring failures (for messages).
void platform_write_text(int fd, const char* text);

}  // namespace shelfd
