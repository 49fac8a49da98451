#!/usr/bin/env python3
"""One data directory served by the three Android binaries in turn (the
x86_64 one directly, arm64 and armv7 under qemu-user): every file gets the
same Last-Modified and ETag from each, for times from 1901 to now; past
2038 the table shows where 32-bit ARM stops being right (its kernel's file
times have 32 bits, read signed as its clock is).

    file_times.py DIST     (DIST/<abi>/libshelfd.so, as build-android.sh lays them out)

Exit status 0 when every answer is the expected one, 1 otherwise, 77
(skipped, with its reason) without a binary or without qemu. Prints the
table of what each binary answered. Python 3 standard library only.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenario  # noqa: E402

SKIP = 77
PASSWORD = "file-times"
MACHINES = [("x86_64", "x86_64", None), ("arm64", "arm64-v8a", "qemu-aarch64"), ("armv7", "armeabi-v7a", "qemu-arm")]
THIRTY_TWO_BITS = 1 << 32

# name, seconds, nanoseconds. Up to 2038 every machine reads the time as it
# is; after it 32-bit ARM reads it less 2^32 seconds.
FILES = [
    ("1901.bin", -(1 << 31), 0),
    ("1960.bin", -315619200, 500000000),
    ("before-1970.bin", -1, 0),
    ("epoch.bin", 0, 0),
    ("2000.bin", 951782400, 123456789),
    ("2023.bin", 1700000000, 999999999),
    ("2040.bin", 2208988800, 0),
    ("2107.bin", 4323283200, 0),
]


def seen_seconds(machine, seconds):
    """The file time a machine's binary reads for a file of seconds."""
    if machine != "armv7":
        return seconds
    wrapped = seconds % THIRTY_TWO_BITS
    return wrapped - THIRTY_TWO_BITS if wrapped >= 1 << 31 else wrapped


def http_date(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(seconds))


def expected_etag(status, seconds, nanoseconds):
    mtime = (seconds * 1000000000 + nanoseconds) % (1 << 64)
    return '"%x-%x-%x"' % (status.st_ino, status.st_size, mtime)


def find_qemu(name):
    return shutil.which(name) or shutil.which(name + "-static")


def start(command, data, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SHELFD_")}
    env.update(SHELFD_PASSWORD=PASSWORD, SHELFD_PORT="0", SHELFD_ANNOUNCE="1")
    err = open(Path(work) / "stderr", "wb")
    process = subprocess.Popen(command + [str(data)], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=err)
    err.close()
    line = process.stdout.readline().decode("latin-1").rstrip("\n")
    match = scenario.LINE_RE.match(line)
    if not match:
        process.kill()
        process.wait()
        raise scenario.StepFailed("start-up line %r" % line)
    return process, int(match.group(1)), match.group(2)


def answers_of(machine, command, data, work):
    """{name: (Last-Modified, Date, ETag)} of one binary."""
    process, port, prefix = start(command, data, work)
    try:
        found = {}
        for name, _, _ in FILES:
            answer = scenario.exchange(port, scenario.request("HEAD", "/%s/%s" % (prefix, name)))
            scenario.expect_status(answer, 200)
            found[name] = (answer.header("last-modified"), answer.header("date"), answer.header("etag"))
        return found
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def main():
    if len(sys.argv) != 2:
        print("usage: file_times.py DIST", file=sys.stderr)
        return 2
    dist = Path(sys.argv[1])
    commands = []
    for machine, abi, qemu in MACHINES:
        binary = dist / abi / "libshelfd.so"
        if not binary.is_file():
            print("file times: skipped: no binary at %s" % binary)
            return SKIP
        runner = find_qemu(qemu) if qemu else None
        if qemu and not runner:
            print("file times: skipped: no %s" % qemu)
            return SKIP
        commands.append((machine, ([runner] if runner else []) + [str(binary)]))

    failures = []
    with tempfile.TemporaryDirectory(prefix="shelfd-file-times-") as work:
        data = Path(work) / "data"
        data.mkdir()
        for name, seconds, nanoseconds in FILES:
            path = data / name
            path.write_bytes(name.encode() * 3)
            os.utime(path, ns=(seconds * 1000000000 + nanoseconds,) * 2)
        statuses = {name: os.stat(data / name) for name, _, _ in FILES}

        results = {}
        for machine, command in commands:
            try:
                results[machine] = answers_of(machine, command, data, work)
            except (scenario.StepFailed, OSError) as failure:
                failures.append("%s: %s" % (machine, failure))

        print("%-16s %-8s %-30s %s" % ("file", "machine", "Last-Modified", "ETag"))
        for name, seconds, nanoseconds in FILES:
            for machine, found in results.items():
                shown, date, etag = found[name]
                print("%-16s %-8s %-30s %s" % (name, machine, shown, etag))
                seen = seen_seconds(machine, seconds)
                # A time after the answer's Date shows as the Date.
                want_shown = date if seen > time.time() else http_date(seen)
                want_etag = expected_etag(statuses[name], seen, nanoseconds)
                if shown != want_shown:
                    failures.append("%s on %s: Last-Modified %r, not %r" % (name, machine, shown, want_shown))
                if etag != want_etag:
                    failures.append("%s on %s: ETag %s, not %s" % (name, machine, etag, want_etag))
    for line in failures:
        print("FAIL " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
