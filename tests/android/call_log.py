#!/usr/bin/env python3
"""The system calls in a log of qemu-user's -strace (QEMU_LOG=strace), and
their check against Android's app filters and the Linux 3.10 floor.

    call_log.py MACHINE LOG

Prints the calls of the log (parent and children) and, for each release and
the floor, the calls the filter would trap; exit status 1 when there is one,
or when the log is not whole.

Processes share one log, so the lines of a parent and its children run into
each other ("12 close(3)13 read(4,...) = 5"): a call is any `PID NAME(` (or
`PID Unknown syscall NR`, qemu's words for a call it cannot name), wherever
it starts. Python 3 standard library only.
"""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import syscall_filters  # noqa: E402

LINE_START_RE = re.compile(r"^(\d+) ", re.MULTILINE)
CALL_RE = re.compile(r"(\d+) (?:([A-Za-z_]\w*)\(|Unknown syscall (\d+))")

# Calls past the 3.10 floor that the server may make: each has a fallback
# that its ENOSYS leads to, run by the x86_64 check under the floor.
FALLBACKS = {
    "getrandom": "reads /dev/urandom",
}


FORK_CALLS = ("clone", "fork", "vfork", "clone3")
EXIT_CALLS = ("exit_group", "exit")
BODY_CALLS = ("sendfile", "sendfile64")


class CallLog:
    """The calls of one log: by process, in order; the first process is the
    one started (the server), every other one its child."""

    def __init__(self, text, machine):
        self.machine = machine
        numbers = syscall_filters.call_numbers(machine)
        self.names_by_number = {nr: name for name, nr in numbers.items()}
        self.numbers = numbers
        self.calls = {}  # pid -> [name...]
        self.unknown = []  # (pid, name) that the machine does not number
        self.main_pid = None
        line_pids = {int(pid) for pid in LINE_START_RE.findall(text)}
        for match in CALL_RE.finditer(text):
            pid = self.whole_pid(match.group(1), line_pids)
            if match.group(2):
                name = match.group(2)
            else:
                name = self.names_by_number.get(int(match.group(3)), "#" + match.group(3))
            if self.main_pid is None:
                self.main_pid = pid
            self.calls.setdefault(pid, []).append(name)

    @staticmethod
    def whole_pid(digits, line_pids):
        """The process of a call whose number may have run into digits
        before it (of a signal's line, an address, a result: "si_code=1"
        and "2396 gettid()" make "si_code=12396 gettid("): the longest tail
        of the digits that starts a line somewhere in the log, else all of
        them."""
        for start in range(len(digits)):
            if digits[start] != "0" and int(digits[start:]) in line_pids:
                return int(digits[start:])
        return int(digits)

    def number(self, name):
        if name.startswith("#"):
            return int(name[1:])
        return self.numbers.get(name)

    def names(self, pid=None):
        """The distinct calls of one process, or of all of them."""
        pids = [pid] if pid is not None else list(self.calls)
        return sorted({name for p in pids for name in self.calls[p]})

    def children(self):
        return [pid for pid in self.calls if pid != self.main_pid]

    def wholeness_failures(self, expect_bodies=True):
        """Why the log may miss calls: a process without its exit (a child
        that closed qemu's log descriptor with its others loses the rest of
        its lines), fewer children than forks, no child's sendfile."""
        failures = []
        if self.main_pid is None:
            return ["the log holds no call at all"]
        without_exit = [pid for pid in self.calls if not any(name in EXIT_CALLS for name in self.calls[pid])]
        if without_exit:
            failures.append("the log is not whole: no exit of process%s %s (a process that closed "
                            "qemu's log descriptor loses its later calls)" % (
                                "es" if len(without_exit) > 1 else "", ", ".join(map(str, without_exit[:8]))))
        # Children are counted by their exits, not by their numbers: on a
        # busy machine a later child may get the number of one that ended.
        forks = sum(1 for name in self.calls[self.main_pid] if name in FORK_CALLS)
        exits = sum(1 for pid in self.children() for name in self.calls[pid] if name in EXIT_CALLS)
        if forks != exits:
            failures.append("the log is not whole: %d forks but exits of %d children" % (forks, exits))
        if expect_bodies and not any(name in BODY_CALLS for pid in self.children() for name in self.calls[pid]):
            failures.append("the log is not whole: no child's sendfile in it")
        return failures

    def trapped(self, allowed):
        """[(name, number)] of the calls outside a filter ({number: name});
        number None for a name the machine does not number."""
        outside = []
        for name in self.names():
            number = self.number(name)
            if number is None or number not in allowed:
                outside.append((name, number))
        return outside

    def past_floor(self):
        """[(name, number)] of the calls newer than Linux 3.10 that have no
        fallback for their ENOSYS."""
        last = syscall_filters.FLOOR_LAST[self.machine]
        return [(name, self.number(name)) for name in self.names()
                if self.number(name) is not None and self.number(name) > last
                and not name.startswith("__ARM_NR_") and name not in FALLBACKS]

    def who_made(self, name):
        parent = name in self.calls.get(self.main_pid, [])
        children = sum(1 for pid in self.children() if name in self.calls[pid])
        parts = (["the server"] if parent else []) + (["%d of its children" % children] if children else [])
        return " and ".join(parts)


def check_log(log, releases):
    """The failures of a log, one line per call: its wholeness, the filter of
    every release [(release, {number: name})], the 3.10 floor. Each line
    names the call, its number, the machine and the releases."""
    failures = log.wholeness_failures()
    trapped_in = {}
    for release, allowed in releases:
        for call in log.trapped(allowed):
            trapped_in.setdefault(call, []).append(syscall_filters.short_name(release))
    for (name, number), where in sorted(trapped_in.items(), key=lambda item: str(item[0])):
        if number is None:
            failures.append("%s: %s is no call of this machine (not in its kernel headers)" % (log.machine, name))
        else:
            failures.append("%s: %s (%d) is outside the app filter of android %s; made by %s"
                            % (log.machine, name, number, ", ".join(where), log.who_made(name)))
    for name, number in log.past_floor():
        failures.append("%s: %s (%d) is newer than Linux 3.10 (last call %d) and has no tested fallback; made by %s"
                        % (log.machine, name, number, syscall_filters.FLOOR_LAST[log.machine], log.who_made(name)))
    return failures


def release_verdicts(log, releases):
    """{release: list of calls trapped} and {'floor': calls past it}."""
    verdicts = {release: [name for name, _ in log.trapped(allowed)] for release, allowed in releases}
    verdicts["floor"] = [name for name, _ in log.past_floor()]
    return verdicts


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in syscall_filters.MACHINES:
        print("usage: call_log.py {%s} LOG" % ",".join(syscall_filters.MACHINES), file=sys.stderr)
        return 2
    machine = sys.argv[1]
    log = CallLog(Path(sys.argv[2]).read_text(errors="replace"), machine)
    print("calls of the server: " + " ".join(log.names(log.main_pid)))
    children = log.children()
    print("calls of its %d children: %s" % (len(children), " ".join(sorted({n for p in children for n in log.calls[p]}))))
    releases = [(r, syscall_filters.allowed_calls(r, machine)) for r in syscall_filters.releases()]
    failures = check_log(log, releases)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
