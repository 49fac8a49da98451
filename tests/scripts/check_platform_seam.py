#!/usr/bin/env python3
"""Every system call of the server goes through the platform layer.

    check_platform_seam.py NM OBJECT...

Reads the undefined symbols of each object file of the server (nm -u) and
fails for an object outside src/platform/ that calls a C library function
that may make a system call: such a call works on Linux and may end the
process on Android (SIGSYS), whose app filter the platform layer's Android
file (platform_android.cpp) is written against. Outside the platform layer
only the C library functions below may be called: memory, text and number
functions that make no system call (or only allocate memory), and the parts
of the C++ runtime that std::string and std::vector call. Exit status 0
when every object keeps to that, 1 otherwise, one line per call found.

Python 3 standard library only.
"""

import subprocess
import sys

# C library functions that make no system call, or only the allocator's.
NO_SYSTEM_CALL = {
    # memory and text
    "memchr", "memcmp", "memcpy", "memmem", "memmove", "memrchr", "memset",
    "strcasecmp", "strchr", "strcmp", "strcspn", "strdup", "strerror", "strlen",
    "strncasecmp", "strncmp", "strncpy", "strndup", "strnlen", "strrchr", "strspn", "strstr",
    "snprintf", "vsnprintf", "__snprintf_chk", "__vsnprintf_chk", "__memcpy_chk",
    "__memmove_chk", "__memset_chk", "__strlen_chk",
    # numbers and addresses
    "strcat", "strtol", "strtoll", "strtoul", "strtoull", "inet_pton", "inet_ntop", "htons", "ntohs", "htonl", "ntohl",
    "__ctype_b_loc",
    # the allocator (brk and mmap, which every filter allows)
    "malloc", "calloc", "realloc", "free",
    # the environment as the process started with it; errno
    "getenv", "__errno_location", "__errno",
    # compiler support
    "__stack_chk_fail", "__stack_chk_guard", "_GLOBAL_OFFSET_TABLE_",
    # destructors of file-scope objects, run at exit (no call of their own)
    "__cxa_atexit", "__dso_handle",
}

# What std::string and std::vector call in the C++ runtime: operator new
# and delete (the allocator's calls), in their 64-bit and 32-bit spellings,
# and the library's __throw_* functions (the process ends: no exceptions).
# Every build takes them from src/platform/cxx_runtime.cpp.
CXX_RUNTIME = {
    "_Znwm", "_Znam", "_ZdlPv", "_ZdlPvm", "_ZdaPv", "_ZdaPvm",
    "_Znwj", "_Znaj", "_ZdlPvj", "_ZdaPvj",
    # the nothrow forms, which std::stable_sort's buffer asks for
    "_ZSt7nothrow", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZnwjRKSt9nothrow_t", "_ZnajRKSt9nothrow_t",
    "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
}


def is_cxx_throw(symbol):
    return symbol.startswith("_ZSt") and "__throw_" in symbol


# Members of the C++ library's containers and allocator that a build without
# optimisation (the sanitizer build) leaves as calls: std:: (St), its
# allocator (Sa) and strings (Sb, Ss). No stream (Si, So, Sd) is among them.
CXX_LIBRARY_PREFIXES = ("_ZNSt", "_ZNKSt", "_ZNSa", "_ZNKSa", "_ZNSb", "_ZNKSb", "_ZNSs", "_ZNKSs")


# The hooks of a sanitizer build (the sanitizers' runtime, not the server).
SANITIZER_PREFIXES = ("__asan_", "__ubsan_", "__lsan_", "__msan_", "__tsan_", "__sanitizer_")


def undefined_symbols(nm, obj):
    out = subprocess.run([nm, "-u", obj], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def is_platform(obj):
    return "/platform/" in obj.replace("\\", "/")


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    nm, objects = sys.argv[1], sys.argv[2:]
    failures = []
    checked = 0
    for obj in objects:
        if is_platform(obj):
            continue
        checked += 1
        for symbol in undefined_symbols(nm, obj):
            # The server's own functions (C++ names in namespace shelfd).
            if symbol.startswith("_ZN6shelfd"):
                continue
            if symbol.split("@")[0] in NO_SYSTEM_CALL or symbol.startswith(SANITIZER_PREFIXES):
                continue
            if symbol in CXX_RUNTIME or is_cxx_throw(symbol) or symbol.startswith(CXX_LIBRARY_PREFIXES):
                continue
            failures.append("%s calls %s: make the call through platform:: (src/platform/platform.h)"
                            % (obj, symbol))
    if checked == 0:
        print("platform seam: no object outside src/platform/ among the %d given" % len(objects))
        return 1
    for line in failures:
        print(line)
    if failures:
        return 1
    print("platform seam: %d objects call the C library only through the platform layer" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
