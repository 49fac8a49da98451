#!/usr/bin/env python3
"""Whether a server binary lives under Android's app system-call filters,
release by release, and on a Linux 3.10 kernel.

    check_android.py x86_64 --launcher LAUNCHER BINARY
        The whole scenario (scenario.py) once under the app filter of each
        release, installed by LAUNCHER (seccomp_launcher, SECCOMP_RET_TRAP as
        Android answers), once with every call newer than Linux 3.10
        answered ENOSYS, and once under qemu-x86_64 with its calls logged,
        which names the calls of parent and children and checks them too.
    check_android.py emulated MACHINE BINARY
        MACHINE arm64 or arm: the scenario under qemu-user with the guest's
        calls logged; every call of parent and children is checked against
        the machine's filter of each release and against the 3.10 floor.

A failure names the call, the machine and the release. Prints a table of the
releases and the calls the binary made. Exit status 0 when everything
passed, 1 on a failure, 77 (skipped, with a one-line reason) when the
binary, qemu or the machine's support for the filters are not there. The
filters and call numbers come from call_table.txt (syscall_filters.py). Python 3 standard library only.
"""

import argparse
import concurrent.futures
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import call_log  # noqa: E402
import scenario  # noqa: E402
import syscall_filters  # noqa: E402

SKIP = 77
QEMU = {"x86_64": "qemu-x86_64", "arm64": "qemu-aarch64", "arm": "qemu-arm"}
MACHINE_OF_HOST = {"x86_64": "x86_64", "aarch64": "arm64"}
NATIVE_JOBS = 6  # scenarios at once: each is mostly waiting


def skip(reason):
    print("android filters: skipped: " + reason)
    sys.exit(SKIP)


def find_qemu(machine):
    for name in (QEMU[machine], QEMU[machine] + "-static"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def check_prerequisites(binary):
    if not os.path.isfile(binary):
        skip("no binary at %s (scripts/build-android.sh did not build it)" % binary)


def release_label(release):
    return "floor" if release == "floor" else syscall_filters.short_name(release)


# ---------------------------------------------------------------------------
# Runs


def run_filtered(launcher, binary, release, machine, work):
    """The scenario under one release's filter (or the ENOSYS floor).
    Returns (release, ok, lines, seconds)."""
    started = time.monotonic()
    if release == "floor":
        command = [launcher, "--enosys-above", str(syscall_filters.FLOOR_LAST[machine]), "--", binary]
    else:
        allow = Path(work) / "allowed.txt"
        allowed = syscall_filters.allowed_calls(release, machine)
        allow.write_text("".join("%d %s\n" % item for item in sorted(allowed.items())))
        command = [launcher, "--allow", str(allow), "--", binary]
    ok, lines = scenario.run_scenario(command, work)
    return release, ok, lines, time.monotonic() - started


def run_logged(qemu, binary, machine, work):
    """The scenario under qemu-user with every guest call logged. Returns
    (ok, scenario lines, CallLog, seconds)."""
    started = time.monotonic()
    log_path = Path(work) / "calls.log"
    # qemu opens its log at the lowest free descriptor, and the server's
    # children close every descriptor above the standard three that the
    # server was started with (qemu's own look like a launcher's): with its
    # stdin closed, qemu's log is descriptor 0, which the children keep.
    no_stdin = ["/bin/sh", "-c", 'exec "$@" <&-', "qemu"]
    ok, lines = scenario.run_scenario(no_stdin + [qemu, "-strace", "-D", str(log_path), binary], work)
    text = log_path.read_text(errors="replace") if log_path.exists() else ""
    return ok, lines, call_log.CallLog(text, machine), time.monotonic() - started


def print_failed_steps(title, lines):
    failed = [line for line in lines if " FAIL" in line or "not run" in line]
    for line in failed:
        print("    %s: %s" % (title, line.strip()))


def print_calls(log):
    parent = log.names(log.main_pid) if log.main_pid is not None else []
    children = sorted({name for pid in log.children() for name in log.calls[pid]})
    print("  calls of the server (%d): %s" % (len(parent), " ".join(parent)))
    print("  calls of its %d children (%d): %s" % (len(log.children()), len(children), " ".join(children)))


def check_log(log, machine, releases):
    """(failure lines, {release or 'floor': calls it traps}) of a call log."""
    filters = [(release, syscall_filters.allowed_calls(release, machine)) for release in releases]
    return call_log.check_log(log, filters), call_log.release_verdicts(log, filters)


# ---------------------------------------------------------------------------
# The two checks


def check_x86_64(launcher, binary):
    machine = "x86_64"
    if MACHINE_OF_HOST.get(platform.machine()) != machine:
        skip("the filters of x86_64 are installed for real only on an x86_64 machine, this is %s" % platform.machine())
    if not os.access(launcher, os.X_OK):
        skip("no seccomp launcher at %s" % launcher)
    probe = subprocess.run([launcher, "--enosys-above", "100000", "--", "/bin/true"], capture_output=True, text=True)
    if probe.returncode == 126:
        skip("this machine lets no filter be installed: " + probe.stderr.strip())
    releases = syscall_filters.releases()
    qemu = find_qemu(machine)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="shelfd-android-") as work:
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=NATIVE_JOBS) as pool:
            logged = None
            if qemu:
                logged_dir = Path(work) / "logged"
                logged_dir.mkdir()
                logged = pool.submit(run_logged, qemu, binary, machine, logged_dir)
            for release in releases + ["floor"]:
                run_dir = Path(work) / release
                run_dir.mkdir()
                jobs[release] = pool.submit(run_filtered, launcher, binary, release, machine, run_dir)
            results = {release: job.result() for release, job in jobs.items()}
            logged_result = logged.result() if logged else None

    failures, verdicts = [], {}
    if logged_result:
        log_ok, log_lines, log, log_seconds = logged_result
        failures, verdicts = check_log(log, machine, releases)
    failed = False
    print("x86_64: %s, the scenario under each release's filter (SECCOMP_RET_TRAP) and under the 3.10 floor"
          " (ENOSYS past %d)" % (binary, syscall_filters.FLOOR_LAST[machine]))
    for release in releases + ["floor"]:
        _, ok, lines, seconds = results[release]
        failed |= not ok
        named = verdicts.get(release)
        print("  %-6s %s  (%4.1f s)%s" % (release_label(release), "pass" if ok else "FAIL", seconds,
                                         ("  calls past 3.10 without a fallback: " if release == "floor" else
                                          "  calls outside it: ") + " ".join(named) if named else ""))
        if not ok:
            print_failed_steps("%s %s" % (machine, release), lines)
    if logged_result:
        print("x86_64 under qemu-x86_64 with its calls logged: scenario %s (%.1f s)"
              % ("passed" if log_ok else "FAILED", log_seconds))
        if not log_ok:
            print_failed_steps("x86_64 logged", log_lines)
        print_calls(log)
        for failure in failures:
            print("  " + failure)
        failed |= not log_ok or bool(failures)
    else:
        print("x86_64: no qemu-x86_64, so the calls are not named (the runs above still count)")
    print("x86_64: %s in %.0f s" % ("FAILED" if failed else "passed", time.monotonic() - started))
    return 1 if failed else 0


def check_emulated(machine, binary):
    qemu = find_qemu(machine)
    if not qemu:
        skip("no %s (qemu-user) to run the %s binary" % (QEMU[machine], machine))
    releases = syscall_filters.releases()
    with tempfile.TemporaryDirectory(prefix="shelfd-android-") as work:
        ok, lines, log, seconds = run_logged(qemu, binary, machine, work)
    failures, verdicts = check_log(log, machine, releases)
    whole = log.wholeness_failures()
    print("%s: %s under %s with its calls logged: scenario %s (%.1f s)"
          % (machine, binary, os.path.basename(qemu), "passed" if ok else "FAILED", seconds))
    if not ok:
        print_failed_steps(machine, lines)
    print_calls(log)
    for release in releases + ["floor"]:
        named = verdicts[release]
        if named:
            verdict = ("FAIL  calls past 3.10 without a fallback: " if release == "floor" else
                       "FAIL  calls outside it: ") + " ".join(named)
        else:
            verdict = "pass" if not whole else "unknown (the log is not whole)"
        print("  %-6s %s" % (release_label(release), verdict))
    for failure in failures:
        print("  " + failure)
    failed = not ok or bool(failures)
    print("%s: %s" % (machine, "FAILED" if failed else "passed"))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="check", required=True)
    native = sub.add_parser("x86_64")
    native.add_argument("--launcher", required=True)
    native.add_argument("binary")
    emulated = sub.add_parser("emulated")
    emulated.add_argument("machine", choices=("arm64", "arm"))
    emulated.add_argument("binary")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    check_prerequisites(binary)
    if args.check == "x86_64":
        return check_x86_64(os.path.abspath(args.launcher), binary)
    return check_emulated(args.machine, binary)


if __name__ == "__main__":
    sys.exit(main())
