#!/usr/bin/env python3
"""Android's app system-call filter for each release and machine, read from
call_table.txt beside this script (made from the C library's lists and the
kernel headers by make_call_table.py, which also checks it against them).

    syscall_filters.py RELEASE MACHINE
    syscall_filters.py --summary

RELEASE is a release of the table (android-8.0.0_r1 ... android-15.0.0_r1)
or `floor` (every call of Linux 3.10); MACHINE is x86_64, arm64 or arm.
Prints the allowed calls, one `NUMBER NAME` a line, sorted by number.
Python 3 standard library only.
"""

import argparse
import functools
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TABLE = HERE / "call_table.txt"

MACHINES = ("x86_64", "arm64", "arm")

# The last call of Linux 3.10 on each machine (finit_module): everything
# numbered above it came later, and a 3.10 kernel answers it with ENOSYS.
FLOOR_LAST = {"x86_64": 313, "arm64": 273, "arm": 379}


@functools.lru_cache(maxsize=None)
def read_table(path=TABLE):
    """(release names oldest first, {machine: [(number, name, flags)]}) of
    the table, in its order."""
    releases, calls = [], {machine: [] for machine in MACHINES}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "releases":
                releases = words[1:]
                continue
            machine, number, name, flags = words
            if len(flags) != len(releases):
                raise ValueError("%s: %r has %d flags for %d releases" % (path, line, len(flags), len(releases)))
            calls[machine].append((int(number), name, flags))
    return releases, calls


def releases():
    """The releases of the table, oldest first (android-8.0.0_r1 ... android-15.0.0_r1)."""
    return list(read_table()[0])


def short_name(release):
    """android-12.1.0_r1 -> 12.1; android-9.0.0_r1 -> 9.0."""
    match = re.match(r"android-(\d+)\.(\d+)", release)
    return "%s.%s" % match.groups() if match else release


def call_numbers(machine):
    """{name: number} of the machine's calls (on arm the private
    `__ARM_NR_name` under that full name, as the C library's lists spell
    them)."""
    return {name: number for number, name, _ in read_table()[1][machine]}


def allowed_calls(release, machine):
    """{number: name} that the release's app filter lets through on the
    machine; release `floor` is every call up to the machine's last 3.10 call."""
    names, calls = read_table()
    if release == "floor":
        return {number: name for number, name, _ in calls[machine] if number <= FLOOR_LAST[machine]}
    at = names.index(release)
    return {number: name for number, name, flags in calls[machine] if flags[at] == "+"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--summary", action="store_true", help="the size of each filter")
    parser.add_argument("release", nargs="?")
    parser.add_argument("machine", nargs="?", choices=MACHINES)
    args = parser.parse_args()
    if args.summary:
        for release in releases() + ["floor"]:
            print("%-18s %s" % (release, "  ".join(
                "%s %3d" % (m, len(allowed_calls(release, m))) for m in MACHINES)))
        return 0
    if not args.release or not args.machine:
        parser.error("RELEASE and MACHINE, or --summary")
    for nr, name in sorted(allowed_calls(args.release, args.machine).items()):
        print(nr, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
