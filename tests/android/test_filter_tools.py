#!/usr/bin/env python3
"""The tools of the Android filter checks, and proof that the checks bite.

    test_filter_tools.py [--launcher SECCOMP_LAUNCHER] [--glibc SHELFD] [unittest options]

- the filters of call_table.txt hold what is known of them (arm64 has
  accept4 and no accept; close_range from android-13; ...), and, where
  ../shared/android-seccomp and ../shared/android-headers are beside the
  project, the table is what make_call_table.py makes of them now;
- the log reader finds the calls of interleaved qemu lines, names an
  `accept` on arm64 with its machine and every release, and tells a log
  that lost a child's calls;
- with --launcher and --glibc (the host's static glibc build): the glibc
  binary dies of SIGSYS under every release's filter, lives under the 3.10
  floor, and the whole x86_64 check fails on it naming set_robust_list.

Python 3 standard library only.
"""

import errno
import os
import platform
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import call_log  # noqa: E402
import make_call_table  # noqa: E402
import syscall_filters  # noqa: E402


def take_option(name):
    if name in sys.argv:
        at = sys.argv.index(name)
        value = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        return os.path.abspath(value)
    return None


LAUNCHER = take_option("--launcher")
GLIBC = take_option("--glibc")
RELEASES = syscall_filters.releases()
LISTS_HERE = bool(make_call_table.release_dirs()) and (make_call_table.DEFAULT_HEADERS / "libc").is_dir()


def filters(machine):
    return [(release, syscall_filters.allowed_calls(release, machine)) for release in RELEASES]


def names(release, machine):
    return set(syscall_filters.allowed_calls(release, machine).values())


class Filters(unittest.TestCase):
    def test_every_release_is_there(self):
        self.assertEqual([syscall_filters.short_name(r) for r in RELEASES],
                         ["8.0", "8.1", "9.0", "10.0", "11.0", "12.0", "12.1", "13.0", "14.0", "15.0"])

    @unittest.skipUnless(LISTS_HERE, "no Android lists and headers in ../shared")
    def test_the_table_is_made_from_the_lists(self):
        self.assertEqual(make_call_table.TABLE.read_text(), make_call_table.make_table(),
                         "call_table.txt is out of date: run tests/android/make_call_table.py")

    @unittest.skipUnless(LISTS_HERE, "no Android lists and headers in ../shared")
    def test_list_lines(self):
        cases = [
            # (line, call, machines it applies to among ours)
            ("int\trt_sigreturn:rt_sigreturn(unsigned long __unused)\tall", "rt_sigreturn", {"x86_64", "arm64", "arm"}),
            ("ssize_t sendfile|sendfile64(int, int, off_t*, size_t) lp64", "sendfile", {"x86_64", "arm64"}),
            ("uid_t getuid:getuid32()   lp32", "getuid32", {"arm"}),
            ("int\trt_tgsigqueueinfo:int rt_tgsigqueueinfo(pid_t, pid_t, int, siginfo_t*)\tall", "rt_tgsigqueueinfo",
             {"x86_64", "arm64", "arm"}),
            ("int __set_tls:__ARM_NR_set_tls(void*) arm", "__ARM_NR_set_tls", {"arm"}),
            ("int open(const char*, int, ...)  arm,x86,x86_64", "open", {"x86_64", "arm"}),
        ]
        for line, call, machines in cases:
            name, applies = make_call_table.list_line_call(line)
            self.assertEqual(name, call, line)
            self.assertEqual(applies & set(make_call_table.MACHINES), machines, line)
        self.assertIsNone(make_call_table.list_line_call("# a comment (with parentheses) all"))

    def test_what_is_known_of_the_filters(self):
        for release in RELEASES:
            with self.subTest(release=release):
                arm64, x86_64, arm = (names(release, m) for m in ("arm64", "x86_64", "arm"))
                self.assertIn("accept4", arm64)
                self.assertNotIn("accept", arm64)
                for absent in ("fork", "select", "poll", "inotify_init", "accept", "dup2"):
                    self.assertNotIn(absent, x86_64)
                for everywhere in ("clone", "pselect6", "ppoll", "inotify_init1", "sendfile", "openat", "execve"):
                    self.assertIn(everywhere, x86_64)
                for machine_calls in (arm64, x86_64, arm):
                    self.assertNotIn("set_robust_list", machine_calls)
                    self.assertNotIn("rseq", machine_calls)
                    self.assertEqual("close_range" in machine_calls, int(release.split("-")[1].split(".")[0]) >= 13)
                    self.assertEqual("clone3" in machine_calls, release.startswith("android-15"))
                self.assertIn("__ARM_NR_set_tls", arm)
                self.assertIn("sendfile64", arm)

    def test_numbers_and_the_floor(self):
        for machine, last, known in (("x86_64", 313, {"accept4": 288, "getrandom": 318, "sendfile": 40}),
                                     ("arm64", 273, {"accept4": 242, "accept": 202, "getrandom": 278}),
                                     ("arm", 379, {"accept4": 366, "getrandom": 384, "__ARM_NR_set_tls": 0xF0005})):
            numbers = syscall_filters.call_numbers(machine)
            self.assertEqual(numbers["finit_module"], last, machine)
            for name, number in known.items():
                self.assertEqual(numbers[name], number, (machine, name))
            floor = syscall_filters.allowed_calls("floor", machine)
            self.assertEqual(max(floor), last, machine)


# A whole log of one parent and one child, as qemu writes it: the lines of
# the two processes run into each other, also into the digits of a signal's
# line or of an address.
WHOLE_LOG = """\
100 socket(PF_INET,SOCK_STREAM|SOCK_CLOEXEC,IPPROTO_IP) = 3
100 accept4(3,0,0,0x80800) = 4
100 clone(CLONE_CHILD_SETTID|0x11,child_stack=0x0) = 0
 = 101
101 openat(AT_FDCWD,"book.epub",O_RDONLY) = 5
101 sendfile(4,5,0x4000,2097152)100 ppoll(0x40,1,0,0,8) = 1
 = 2097152
101 Unknown syscall 278
--- SIGCHLD {si_signo=SIGCHLD, si_code=1101 gettid() = 101
100 rt_sigprocmask(SIG_SETMASK,0x0000005502876e40101 exit_group(0)
--- SIGCHLD {si_signo=SIGCHLD, si_code=1, si_pid=101} ---
100 wait4(-1,0,1,0) = 101
100 exit_group(0)
"""


class CallLogs(unittest.TestCase):
    def test_interleaved_lines(self):
        log = call_log.CallLog(WHOLE_LOG, "arm64")
        self.assertEqual(log.main_pid, 100)
        self.assertEqual(log.children(), [101])
        self.assertEqual(log.names(100), ["accept4", "clone", "exit_group", "ppoll", "rt_sigprocmask", "socket", "wait4"])
        self.assertEqual(log.names(101), ["exit_group", "getrandom", "gettid", "openat", "sendfile"])
        self.assertEqual(call_log.check_log(log, filters("arm64")), [])

    def test_an_accept_on_arm64_is_named_with_every_release(self):
        log = call_log.CallLog(WHOLE_LOG.replace("100 accept4(3,0,0,0x80800)", "100 accept(3,0,0)"), "arm64")
        failures = call_log.check_log(log, filters("arm64"))
        self.assertEqual(failures, ["arm64: accept (202) is outside the app filter of android "
                                    "8.0, 8.1, 9.0, 10.0, 11.0, 12.0, 12.1, 13.0, 14.0, 15.0; made by the server"])
        verdicts = call_log.release_verdicts(log, filters("arm64"))
        self.assertTrue(all(verdicts[r] == ["accept"] for r in RELEASES))
        self.assertEqual(verdicts["floor"], [])

    def test_the_floor_takes_only_calls_with_a_fallback(self):
        log = call_log.CallLog(WHOLE_LOG.replace("101 Unknown syscall 278", "101 statx(5,\"\",0x1000,0x7ff,0x40) = 0"),
                               "arm64")
        self.assertEqual(log.past_floor(), [("statx", 291)])
        failures = call_log.check_log(log, filters("arm64"))
        self.assertIn("arm64: statx (291) is newer than Linux 3.10 (last call 273) and has no tested fallback; "
                      "made by 1 of its children", failures)
        self.assertEqual(call_log.CallLog(WHOLE_LOG, "arm64").past_floor(), [], "getrandom falls back")

    def test_a_log_that_lost_a_child_is_not_whole(self):
        # The child closed its descriptors, qemu's log among them: its
        # sendfile and its exit are not in the log.
        lost = WHOLE_LOG.replace("101 sendfile(4,5,0x4000,2097152)", "").replace("101 exit_group(0)", "")
        failures = call_log.CallLog(lost, "arm64").wholeness_failures()
        self.assertEqual(len(failures), 3, failures)
        self.assertIn("no exit of process 101", failures[0])
        self.assertIn("1 forks but exits of 0 children", failures[1])
        self.assertIn("no child's sendfile", failures[2])
        self.assertEqual(call_log.CallLog(WHOLE_LOG, "arm64").wholeness_failures(), [])

    def test_a_child_number_taken_again_is_two_children(self):
        # On a busy machine a second child may get the number of the first
        # after it ended: two forks, two exits under one number, a whole log.
        again = WHOLE_LOG.replace("100 wait4(-1,0,1,0) = 101\n",
                                  "100 wait4(-1,0,1,0) = 101\n100 clone(0x11,child_stack=0x0) = 101\n"
                                  "101 read(4,0x10,8192) = 0\n101 exit_group(1)\n")
        log = call_log.CallLog(again, "arm64")
        self.assertEqual(log.children(), [101])
        self.assertEqual(log.wholeness_failures(), [])
        # The same forks with the second child's lines lost are not whole.
        lost = again.replace("101 read(4,0x10,8192) = 0\n101 exit_group(1)\n", "")
        self.assertIn("the log is not whole: 2 forks but exits of 1 children",
                      call_log.CallLog(lost, "arm64").wholeness_failures())

    def test_a_name_the_machine_does_not_know(self):
        log = call_log.CallLog(WHOLE_LOG.replace("100 wait4", "100 fork(0) = 7\n100 wait4"), "arm64")
        failures = call_log.check_log(log, filters("arm64"))
        self.assertIn("arm64: fork is no call of this machine (not in its kernel headers)", failures)


@unittest.skipUnless(LAUNCHER, "needs --launcher")
@unittest.skipUnless(platform.machine() == "x86_64", "the launcher installs x86_64 filters on x86_64 only")
class Launcher(unittest.TestCase):
    def test_the_floor_answers_newer_calls_with_enosys(self):
        # getrandom is 318 on x86_64: past a floor of 313 it fails, below one
        # of 400 it works.
        probe = "import os\ntry:\n    print(len(os.getrandom(4)))\nexcept OSError as e:\n    print('errno', e.errno)"
        for floor, expected in (("313", "errno %d" % errno.ENOSYS), ("400", "4")):
            result = subprocess.run([LAUNCHER, "--enosys-above", floor, "--", sys.executable, "-c", probe],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.stdout.strip(), expected, (floor, result))

    def test_bad_arguments(self):
        for arguments in ([], ["--", ], ["--enosys-above", "x", "--", "/bin/true"], ["--allow"]):
            self.assertEqual(subprocess.run([LAUNCHER, *arguments], capture_output=True).returncode, 2, arguments)


@unittest.skipUnless(LAUNCHER and GLIBC, "needs --launcher and --glibc")
@unittest.skipUnless(platform.machine() == "x86_64", "the launcher installs x86_64 filters on x86_64 only")
class GlibcBinary(unittest.TestCase):
    """The host's static glibc build dies under Android's filter before its
    main: glibc's start-up calls set_robust_list, which no release allows."""

    def launch(self, *options):
        return subprocess.run([LAUNCHER, *options, "--", GLIBC, "--version"], capture_output=True, timeout=60)

    def test_it_dies_of_sigsys_under_every_release(self):
        with tempfile.TemporaryDirectory() as work:
            for release, allowed in filters("x86_64"):
                with self.subTest(release=release):
                    allow = Path(work, release)
                    allow.write_text("".join("%d\n" % nr for nr in allowed))
                    result = self.launch("--allow", str(allow))
                    self.assertEqual(result.returncode, -signal.SIGSYS, result)
                    self.assertEqual(result.stdout, b"", "nothing printed: it died before main")
        self.assertEqual(self.launch("--enosys-above", "313").returncode, 0, "the floor alone lets it live")

    def test_the_whole_check_fails_on_it_and_names_the_call(self):
        result = subprocess.run([sys.executable, str(HERE / "check_android.py"), "x86_64", "--launcher", LAUNCHER, GLIBC],
                                capture_output=True, text=True, timeout=600)
        if result.returncode == 77:
            self.skipTest(result.stdout.strip())
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        for release in RELEASES:
            self.assertRegex(result.stdout, r"\n  %-6s FAIL .*set_robust_list" % syscall_filters.short_name(release))
        self.assertIn("killed by SIGSYS", result.stdout)
        self.assertIn("x86_64: set_robust_list (273) is outside the app filter of android "
                      "8.0, 8.1, 9.0, 10.0, 11.0, 12.0, 12.1, 13.0, 14.0, 15.0", result.stdout)


if __name__ == "__main__":
    unittest.main()
