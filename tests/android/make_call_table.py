#!/usr/bin/env python3
"""Makes call_table.txt, the Android facts the filter checks read: for each
machine every call the kernel headers number, and whether the app filter of
each release from 8.0 lets it through. Made from the C library's own lists
in ../shared/android-seccomp/ (beside the project's root) and the kernel
headers in ../shared/android-headers/; the table is kept in the project, so
that a clone without them runs the checks.

    make_call_table.py [--seccomp DIR] [--headers DIR] [--check]

Writes the table beside this script, or with --check compares it with what
the lists make now (exit status 1 when they differ, 77 when the lists are
not there).

How a release's app filter is made (the lists' own README):

    android-8.x:   SYSCALLS - SECCOMP_BLACKLIST + SECCOMP_WHITELIST
    android-9..11: SYSCALLS - SECCOMP_BLACKLIST_{COMMON,APP} + SECCOMP_WHITELIST_{COMMON,APP}
    android-12..:  the same with the BLOCKLIST / ALLOWLIST names

Names are matched per machine; numbers come from the kernel headers.
Python 3 standard library only.
"""

import argparse
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SHARED = ROOT.parent / "shared"
DEFAULT_SECCOMP = SHARED / "android-seccomp"
DEFAULT_HEADERS = SHARED / "android-headers"
TABLE = HERE / "call_table.txt"

MACHINES = ("x86_64", "arm64", "arm")

# The kernel headers that number each machine's calls.
NUMBER_HEADERS = {
    "x86_64": ["asm-x86/asm/unistd_64.h"],
    "arm64": ["asm-arm64/asm/unistd_64.h"],
    "arm": ["asm-arm/asm/unistd.h", "asm-arm/asm/unistd-eabi.h"],
}

# The words of an arch list that stand for several machines.
ARCH_GROUPS = {"lp32": {"arm", "x86", "mips"}, "lp64": {"arm64", "x86_64", "riscv64", "mips64"}}


def release_dirs(seccomp_dir=DEFAULT_SECCOMP):
    """The release folders, oldest first (android-8.0.0_r1 ... android-15.0.0_r1)."""
    def version(path):
        return tuple(int(part) for part in re.findall(r"\d+", path.name))
    return sorted((p for p in Path(seccomp_dir).glob("android-*") if (p / "SYSCALLS.TXT").is_file()),
                  key=version)


def list_line_call(line):
    """(call name, set of machines) of one list line, or None for a blank or
    comment line. The call is syscall_name when given, else func_name; the
    aliases after '|' name C functions, not calls."""
    line = line.split("#", 1)[0].strip()
    if not line:
        return None
    left, right = line.find("("), line.rfind(")")
    if left < 0 or right < left:
        raise ValueError("not a list line: %r" % line)
    words = line[:left].split()
    if len(words) < 2:
        raise ValueError("no return type and name: %r" % line)
    function = words[-1]
    parts = function.split(":")
    name = parts[1] if len(parts) > 1 else parts[0].split("|")[0]
    machines = set()
    for arch in "".join(line[right + 1:].split()).split(","):
        if arch == "all":
            machines |= set(MACHINES) | {"x86", "riscv64"}
        elif arch in ARCH_GROUPS:
            machines |= ARCH_GROUPS[arch]
        elif arch:
            machines.add(arch)
    return name, machines


def list_calls(path, machine):
    """The calls of one list file that apply to the machine."""
    calls = set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            parsed = list_line_call(line)
            if parsed and machine in parsed[1]:
                calls.add(parsed[0])
    return calls


def app_filter_names(release_dir, machine):
    """The call names of the release's app filter for the machine."""
    release_dir = Path(release_dir)
    base = list_calls(release_dir / "SYSCALLS.TXT", machine)
    removed, added = set(), set()
    for path in sorted(release_dir.glob("SECCOMP_*.TXT")):
        kind = path.stem.split("_")
        if kind[-1] in ("SYSTEM", "GLOBAL") or kind[1] == "PRIORITY":
            continue  # system processes only, or only the order of the checks
        if kind[1] in ("BLACKLIST", "BLOCKLIST"):
            removed |= list_calls(path, machine)
        elif kind[1] in ("WHITELIST", "ALLOWLIST"):
            added |= list_calls(path, machine)
        else:
            raise ValueError("unknown list file: %s" % path)
    return (base - removed) | added


def header_numbers(machine, headers_dir=DEFAULT_HEADERS):
    """{name: number} of the machine's calls, from the kernel headers
    (`__NR_name`, and on arm the private `__ARM_NR_name` under that full name,
    as the C library's lists spell them)."""
    uapi = Path(headers_dir) / "libc" / "kernel" / "uapi"
    define = re.compile(r"^\s*#define\s+([A-Za-z_]\w*)\s+(.+?)\s*$")
    token = re.compile(r"\b[A-Za-z_]\w*\b")
    defines = []
    for header in NUMBER_HEADERS[machine]:
        with open(uapi / header, encoding="utf-8") as lines:
            defines += [match.groups() for match in map(define.match, lines) if match]
    # A define may name one of a header read later (unistd.h includes
    # unistd-eabi.h in its middle): passes until nothing new is learnt.
    constants = {}
    while True:
        learnt = len(constants)
        for name, expression in defines:
            if name in constants:
                continue
            try:
                value = eval(token.sub(lambda t: str(constants[t.group(0)]), expression), {"__builtins__": {}})
            except (KeyError, SyntaxError, NameError, TypeError):
                continue  # not yet known, or no number (a header guard)
            if isinstance(value, int):
                constants[name] = value
        if len(constants) == learnt:
            break
    numbers = {}
    for name, value in constants.items():
        if name.startswith("__NR_"):
            numbers[name[len("__NR_"):]] = value
        elif name.startswith("__ARM_NR_"):
            numbers[name] = value
    numbers.pop("SYSCALL_BASE", None)
    numbers.pop("OABI_SYSCALL_BASE", None)
    numbers.pop("SYSCALL_MASK", None)
    return numbers


def make_table(seccomp_dir=DEFAULT_SECCOMP, headers_dir=DEFAULT_HEADERS):
    """The table's text: a header naming the releases, then one line per
    machine and call, `MACHINE NUMBER NAME FLAGS`, FLAGS one character per
    release in the header's order (+ allowed, - not), sorted by machine and
    number (calls of one number in the headers' order)."""
    dirs = release_dirs(seccomp_dir)
    lines = [
        "# Android's app system-call filter per release and machine: made by",
        "# make_call_table.py from the C library's lists and the kernel headers; do not edit.",
        "# MACHINE NUMBER NAME, then per release (+ allowed by its app filter, - not):",
        "releases " + " ".join(d.name for d in dirs),
    ]
    for machine in MACHINES:
        numbers = header_numbers(machine, headers_dir)
        allowed = [app_filter_names(d, machine) for d in dirs]
        for names in allowed:
            missing = sorted(names - set(numbers))
            if missing:
                raise ValueError("%s: the calls %s have no number in the kernel headers" % (machine, missing))
        for name, number in sorted(numbers.items(), key=lambda item: item[1]):
            flags = "".join("+" if name in names else "-" for names in allowed)
            lines.append("%s %d %s %s" % (machine, number, name, flags))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seccomp", default=str(DEFAULT_SECCOMP))
    parser.add_argument("--headers", default=str(DEFAULT_HEADERS))
    parser.add_argument("--check", action="store_true", help="compare the stored table with the lists")
    args = parser.parse_args()
    if not release_dirs(args.seccomp) or not (Path(args.headers) / "libc" / "kernel" / "uapi").is_dir():
        print("make_call_table: no Android lists and headers at %s and %s" % (args.seccomp, args.headers))
        return 77
    text = make_table(args.seccomp, args.headers)
    if args.check:
        if TABLE.read_text() != text:
            print("make_call_table: %s differs from the lists: run make_call_table.py" % TABLE.name)
            return 1
        print("make_call_table: %s matches the lists" % TABLE.name)
        return 0
    TABLE.write_text(text)
    print("make_call_table: wrote %s" % TABLE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
