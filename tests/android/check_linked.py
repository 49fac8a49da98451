#!/usr/bin/env python3
"""None of musl's wrappers that make a call Android's app filter traps (on
some release, or on this machine) is linked into an Android binary: the
platform layer's Android file makes those calls itself, and a call of the C
library's function in its place, from the platform layer or anywhere, would
bring musl's wrapper back.

    check_linked.py MACHINE NM BINARY     (MACHINE: x86_64, arm64 or arm;
                                           BINARY unstripped, as built)

Exit status 0 when none is linked, 1 naming each one that is, 77 (skipped)
without the binary or nm. Python 3 standard library only.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77

# musl's functions whose system call some release's filter traps, on one
# machine or another (accept, dup2, fork, inotify_init, open, poll, select,
# stat and statx...), and those that would bring one in (opendir, usleep).
EVERYWHERE = {
    "accept", "dup2", "fork", "_Fork", "inotify_init", "open", "open64", "opendir", "fdopendir",
    "poll", "select", "pselect", "stat", "lstat", "fstat", "__fstat", "fstatat", "__fstatat",
    "statx", "close_range", "usleep",
}
# On 32-bit ARM musl's 64-bit time_t takes the *_time64 calls, allowed only
# from Android 11 on.
ARM_ONLY = {"clock_gettime", "__clock_gettime", "time", "nanosleep", "clock_nanosleep", "__clock_nanosleep"}


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[6].strip(), file=sys.stderr)
        return 2
    machine, nm, binary = sys.argv[1:]
    if not os.path.isfile(binary):
        print("linked wrappers: skipped: no binary at %s" % binary)
        return SKIP
    if not shutil.which(nm):
        print("linked wrappers: skipped: no %s" % nm)
        return SKIP
    forbidden = EVERYWHERE | (ARM_ONLY if machine == "arm" else set())
    out = subprocess.run([nm, binary], check=True, capture_output=True, text=True).stdout
    defined = {fields[2] for fields in (line.split() for line in out.splitlines())
               if len(fields) == 3 and fields[1] in "TtWw"}
    if not defined:
        print("linked wrappers: %s has no symbols (stripped?)" % binary)
        return 1
    linked = sorted(defined & forbidden)
    for name in linked:
        print("%s: musl's %s is linked; call it through platform:: (platform_android.cpp)" % (machine, name))
    if linked:
        return 1
    print("linked wrappers: %s: none of musl's %d trapped wrappers is linked" % (machine, len(forbidden)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
