#!/usr/bin/env python3
"""Real HTTP clients against the real shelfd binary.

    tests/clients/run_clients.py [SHELFD_BINARY] [unittest options]

The binary is the first argument, else $SHELFD_BIN, else build/shelfd of this
repository. When $SHELFD_RUNNER is set (an emulator, for instance), the
server is started as `$SHELFD_RUNNER BINARY DATA_DIR`.

Each server runs on a free loopback port with a temporary data directory that
is complete before the server starts and removed only after it has stopped
(the server ends when an entry of its data directory goes away).

Clients: curl, Python's http.client, Node's built-in http client (through
node_client.js next to this file) and wget. A client's tests are skipped when
its program is missing, unless $SHELFD_CLIENTS_REQUIRED is set, in which case
they fail. Every answer is checked for its status, its reason phrase, its
header lines and the exact bytes of its body.

The last group runs the curl commands of the README walk-through against a
copy of the demo library in examples/library/.

Python 3 standard library only.
"""

import base64
import calendar
import email.utils
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

PASSWORD = "shelf-clients-pw"
FOOTER_LINK = "http://127.0.0.1/shelfd"
BANNER = "Brisquel Technology Corp."
HTML_TYPE = "text/html; charset=UTF-8"
TEXT_TYPE = "text/plain; charset=UTF-8"
EPUB_TYPE = "application/epub+zip"
CLIENT_TIMEOUT = 120  # seconds for one client run; generous for emulators
PREFIX_RE = re.compile(r"[0-9A-F]{16}")

# Thu, 04 Mar 2021 05:06:07 GMT: every file of the test library gets this
# modification time, so Last-Modified has one known value.
FIXED_MTIME = calendar.timegm((2021, 3, 4, 5, 6, 7, 0, 0, 0))
FIXED_HTTP_DATE = "Thu, 04 Mar 2021 05:06:07 GMT"


def offset_bytes(count):
    """Bytes made of 4-byte big-endian words holding their own offsets, so a
    wrong range, a lost or a repeated piece shows in the bytes at once."""
    words = b"".join(struct.pack(">I", offset) for offset in range(0, count + 3, 4))
    return words[:count]


# The test library. The book is not a multiple of 4, of the server's 30000-byte
# body pieces or of its 64 KiB read window.
BOOK = offset_bytes(200_003)
NOTES = ("Reading notes\n"
         "Chapter 1 \u2014 caf\u00e9, na\u00efve, \u00fcber: bytes beyond ASCII.\n"
         + "".join("line %03d of the notes\n" % n for n in range(60))).encode("utf-8")
INDEX = (b"<!DOCTYPE html>\n<html><head><title>Shelf</title></head>\n"
         b"<body><h1>Shelf</h1><p><a href=\"../book.epub\">Book</a></p></body></html>\n")
PDF = b"%PDF-1.4\n% not a real document, only its name matters\n" + offset_bytes(3000)
SPACED = b"A file whose name has a blank in it.\n"
ROOM = b"<html><body>The reading room: index.htm comes before index.html.</body></html>\n"

LIBRARY = {
    "book.epub": BOOK,
    "notes.txt": NOTES,
    "doc.pdf": PDF,
    "two words.txt": SPACED,
    "shelf/index.html": INDEX,
    "reading room/index.htm": ROOM,
    "reading room/index.html": b"<html><body>Not this one.</body></html>\n",
}

# The order of the header lines in every answer.
HEADER_ORDER = ("Server", "Date", "Cache-Control", "Location", "Content-Encoding", "Content-Type",
                "Content-Length", "Content-Range", "Accept-Ranges", "ETag", "Last-Modified", "Connection")


def file_lines(content_type, length, **more):
    """The header lines of a file answer besides Server, Date and Connection
    (the ETag's value is not fixed)."""
    return dict({"Cache-Control": "no-cache", "Content-Type": content_type, "Content-Length": str(length), "Accept-Ranges": "bytes",
                 "ETag": None, "Last-Modified": FIXED_HTTP_DATE}, **more)


def error_page(status, title, text):
    """The built-in HTML page of an error answer, with the test's footer link."""
    return ("<HTML>\n<HEAD><TITLE>%d %s</TITLE></HEAD>\n"
            "<BODY BGCOLOR=\"#cc9999\" TEXT=\"#000000\" LINK=\"#2020ff\" VLINK=\"#4040cc\">\n"
            "<H4>%d %s</H4>\n%s\n"
            "<HR>\n<ADDRESS><A HREF=\"%s\">%s</A></ADDRESS>\n</BODY>\n</HTML>\n"
            % (status, title, status, title, text, FOOTER_LINK, BANNER)).encode("ascii")


PAGE_302 = error_page(302, "Found", "Directories must end with a slash.")
PAGE_404 = error_page(404, "Not Found", "File not found.")
PAGE_400 = error_page(400, "Bad Request", "Illegal filename.")
PAGE_501 = error_page(501, "Not Implemented", "That method is not implemented.")
ERROR_LINES = {"Cache-Control": "no-cache,no-store", "Content-Type": HTML_TYPE}
NOT_MODIFIED_LINES = {"Cache-Control": "no-cache", "ETag": None, "Last-Modified": FIXED_HTTP_DATE}


# ---------------------------------------------------------------------------
# Processes and places


def shelfd_binary():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        return os.path.abspath(sys.argv.pop(1))
    if os.environ.get("SHELFD_BIN"):
        return os.path.abspath(os.environ["SHELFD_BIN"])
    return str(ROOT / "build" / "shelfd")


SHELFD = shelfd_binary()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_library(root, files, mtime=FIXED_MTIME):
    for name, data in files.items():
        path = Path(root, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    for path in Path(root).rglob("*"):
        os.utime(path, (mtime, mtime))


def raw_login(port, password, timeout=5.0):
    """The access prefix through a plain socket (independent of the clients
    under test), or None when no such answer came."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(("GET /_LOGIN_/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % password).encode())
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
    except OSError:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 ") or not PREFIX_RE.fullmatch(body.decode("latin-1")):
        return None
    return body.decode("ascii")


class Server:
    """One shelfd process started by this script, stopped by its PID."""

    def __init__(self, data_dir, password=PASSWORD, settings=None):
        self.data_dir = str(data_dir)
        self.password = password
        self.settings = settings or {}
        self.process = None
        self.port = None
        self.prefix = None
        self.log_path = None

    def start(self):
        if not os.path.isfile(SHELFD):
            raise RuntimeError("shelfd binary not found: %s" % SHELFD)
        runner = shlex.split(os.environ.get("SHELFD_RUNNER", ""))
        env = {k: v for k, v in os.environ.items() if not k.startswith("SHELFD_")}
        env.update(SHELFD_PASSWORD=self.password, SHELFD_FOOTER_LINK=FOOTER_LINK, **self.settings)
        log_dir = tempfile.mkdtemp(prefix="shelfd-clients-log-")
        self.log_path = os.path.join(log_dir, "server.log")
        for _attempt in range(5):
            self.port = free_port()
            env["SHELFD_PORT"] = str(self.port)
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(runner + [SHELFD, self.data_dir], env=env, cwd=log_dir,
                                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and self.process.poll() is None:
                self.prefix = raw_login(self.port, self.password)
                if self.prefix:
                    return self
                time.sleep(0.05)
            if self.process.poll() is None:
                self.stop()
                break
            # Ended at once: most likely the port was taken in the meantime.
        raise RuntimeError("shelfd did not start; its output:\n"
                           + Path(self.log_path).read_text(errors="replace"))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """SIGTERM to our process (SIGKILL if it lingers); its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log_path:
            shutil.rmtree(os.path.dirname(self.log_path), ignore_errors=True)
        return self.process.returncode

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def file_url(self, name):
        return self.url("/%s/%s" % (self.prefix, name))


def client_env(home):
    """The environment for curl, wget and node: no proxy settings, no user
    configuration files, English messages."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("WGETRC", "CURL_HOME")}
    env.update(HOME=home, CURL_HOME=home, XDG_CONFIG_HOME=home, LC_ALL="C", LANG="C",
               no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    return env


def find_program(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def need_program(*names):
    """The program's path; a skip (or a failure with $SHELFD_CLIENTS_REQUIRED)
    when none of the names is installed."""
    path = find_program(*names)
    if path is None:
        message = "%s is not installed" % names[0]
        if os.environ.get("SHELFD_CLIENTS_REQUIRED"):
            raise AssertionError(message + " and $SHELFD_CLIENTS_REQUIRED is set")
        raise unittest.SkipTest(message)
    return path


def parse_head_blocks(raw):
    """Header blocks as a client wrote them (curl -D, curl -I): a list of
    (status line, [(name, value), ...])."""
    blocks = []
    for block in raw.decode("latin-1").split("\r\n\r\n"):
        if not block.strip():
            continue
        lines = block.split("\r\n")
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            headers.append((name, value.strip() if sep else None))
        blocks.append((lines[0], headers))
    return blocks


# ---------------------------------------------------------------------------
# The server shared by the client groups


LIB_DIR = None
SERVER = None
WORK_DIR = None


def setUpModule():
    global LIB_DIR, SERVER, WORK_DIR
    LIB_DIR = tempfile.mkdtemp(prefix="shelfd-clients-lib-")
    WORK_DIR = tempfile.mkdtemp(prefix="shelfd-clients-work-")
    write_library(LIB_DIR, LIBRARY)
    try:
        SERVER = Server(LIB_DIR).start()
    except BaseException:
        shutil.rmtree(LIB_DIR, ignore_errors=True)
        shutil.rmtree(WORK_DIR, ignore_errors=True)
        raise


def tearDownModule():
    alive = SERVER.running()
    SERVER.stop()
    shutil.rmtree(LIB_DIR, ignore_errors=True)
    shutil.rmtree(WORK_DIR, ignore_errors=True)
    if not alive:
        raise AssertionError("the server ended during the client tests (status %s)"
                             % SERVER.process.returncode)


class ClientTest(unittest.TestCase):
    """Common checks on one answer, whatever client received it."""

    def scratch(self):
        path = tempfile.mkdtemp(dir=WORK_DIR)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def run_client(self, args, cwd=None, home=None):
        return subprocess.run(args, cwd=cwd, env=client_env(home or self.scratch()),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=CLIENT_TIMEOUT)

    def assert_headers(self, headers, expect):
        """headers: [(name, value)] as received. They must be exactly the
        lines of expect plus Server, Date and Connection, in the server's
        order, each with exactly the expected value (None: any value). The
        Date line must hold the current time."""
        expect = dict({"Server": BANNER, "Date": None, "Connection": "close"}, **expect)
        self.assertEqual([name for name, _ in headers], [n for n in HEADER_ORDER if n in expect],
                         "the header lines, in order")
        for name, value in headers:
            if expect[name] is not None:
                self.assertEqual(value, expect[name], name)
        self.assert_date_now(dict(headers)["Date"])

    def assert_date_now(self, value):
        """An HTTP date of the current time (the Date line, the login's
        Last-Modified line)."""
        when = email.utils.parsedate_to_datetime(value).timestamp()
        self.assertEqual(email.utils.formatdate(when, usegmt=True), value)
        self.assertLess(abs(when - time.time()), 300, value)

    def assert_same_bytes(self, got, expected, what="body"):
        if got == expected:
            return
        first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                     min(len(got), len(expected)))
        self.fail("%s: %d bytes received, %d expected, first difference at offset %d: "
                  "got %r, expected %r" % (what, len(got), len(expected), first,
                                           got[first:first + 16], expected[first:first + 16]))


# ---------------------------------------------------------------------------
# The table of requests shared by Python's http.client and Node's client


def shared_cases(prefix):
    """Requests and what the answer must be, for clients that report the
    status, the reason phrase, every header line and the body bytes."""
    n = len(BOOK)

    def file_ok(body, content_type):
        return dict(status=200, reason="Ok", body=body, headers=file_lines(content_type, len(body)))

    def part(data, first, last, content_type=EPUB_TYPE):
        body = data[first:last + 1]
        return dict(status=206, reason="Partial content", body=body,
                    headers=file_lines(content_type, len(body),
                                       **{"Content-Range": "bytes %d-%d/%d" % (first, last, len(data))}))

    not_modified = dict(status=304, reason="Not Modified", body=b"",
                        headers=NOT_MODIFIED_LINES)

    def range_header(byte_range):
        return {"Range": "bytes=" + byte_range}

    P = "/" + prefix
    cases = [
        dict(name="login", path="/_LOGIN_/" + PASSWORD,
             expect=dict(status=200, reason="Ok", body=prefix.encode(),
                         headers={"Content-Type": TEXT_TYPE, "Content-Length": "16",
                                  "Last-Modified": None})),
        dict(name="whole book", path=P + "/book.epub", expect=file_ok(BOOK, EPUB_TYPE)),
        dict(name="HEAD of the book", method="HEAD", path=P + "/book.epub",
             expect=dict(file_ok(BOOK, EPUB_TYPE), body=b"")),
        dict(name="range 100-199", path=P + "/book.epub", headers=range_header("100-199"),
             expect=part(BOOK, 100, 199)),
        dict(name="first byte", path=P + "/book.epub", headers=range_header("0-0"),
             expect=part(BOOK, 0, 0)),
        dict(name="range across body pieces and the read window", path=P + "/book.epub",
             headers=range_header("29999-131073"), expect=part(BOOK, 29999, 131073)),
        dict(name="range to the end", path=P + "/book.epub", headers=range_header("150001-"),
             expect=part(BOOK, 150001, n - 1)),
        dict(name="the last 100 bytes", path=P + "/book.epub", headers=range_header("-100"),
             expect=part(BOOK, n - 100, n - 1)),
        dict(name="a suffix longer than the file is the whole file", path=P + "/book.epub",
             headers=range_header("-300000"), expect=part(BOOK, 0, n - 1)),
        dict(name="range past the end is cut", path=P + "/book.epub",
             headers=range_header("199990-500000"), expect=part(BOOK, 199990, n - 1)),
        dict(name="HEAD of a range", method="HEAD", path=P + "/book.epub",
             headers=range_header("100-199"), expect=dict(part(BOOK, 100, 199), body=b"")),
        dict(name="text file", path=P + "/notes.txt", expect=file_ok(NOTES, TEXT_TYPE)),
        dict(name="range of the text file", path=P + "/notes.txt", headers=range_header("0-99"),
             expect=part(NOTES, 0, 99, TEXT_TYPE)),
        dict(name="pdf", path=P + "/doc.pdf", expect=file_ok(PDF, "application/pdf")),
        dict(name="range of the pdf", path=P + "/doc.pdf", headers=range_header("0-4"),
             expect=part(PDF, 0, 4, "application/pdf")),
        dict(name="name with an escaped blank", path=P + "/two%20words.txt",
             expect=file_ok(SPACED, TEXT_TYPE)),
        dict(name="directory index", path=P + "/shelf/", expect=file_ok(INDEX, HTML_TYPE)),
        dict(name="directory redirect", path=P + "/shelf",
             expect=dict(status=302, reason="Found", body=PAGE_302,
                         headers={"Location": P + "/shelf/", "Content-Type": HTML_TYPE})),
        dict(name="directory redirect keeps the query", path=P + "/shelf?view=list",
             expect=dict(status=302, reason="Found", body=PAGE_302,
                         headers={"Location": P + "/shelf/?view=list", "Content-Type": HTML_TYPE})),
        dict(name="redirect of a name with a blank", path=P + "/reading%20room",
             expect=dict(status=302, reason="Found", body=PAGE_302,
                         headers={"Location": P + "/reading%20room/", "Content-Type": HTML_TYPE})),
        dict(name="index.htm before index.html", path=P + "/reading%20room/",
             expect=file_ok(ROOM, HTML_TYPE)),
        dict(name="missing file", path=P + "/missing.epub",
             expect=dict(status=404, reason="Not Found", body=PAGE_404,
                         headers={"Cache-Control": "no-cache,no-store", "Content-Type": HTML_TYPE})),
        # Every answer to HEAD ends at its header block: a strict parser takes
        # nothing after it as an error.
        dict(name="HEAD of a missing file", method="HEAD", path=P + "/missing.epub",
             expect=dict(status=404, reason="Not Found", body=b"", headers=ERROR_LINES)),
        dict(name="HEAD of a directory without its slash", method="HEAD", path=P + "/shelf",
             expect=dict(status=302, reason="Found", body=b"",
                         headers={"Location": P + "/shelf/", "Content-Type": HTML_TYPE})),
        dict(name="HEAD of a name leaving the library", method="HEAD", path=P + "/../..",
             expect=dict(status=400, reason="Bad Request", body=b"", headers=ERROR_LINES)),
        dict(name="bad name", path=P + "/../..",
             expect=dict(status=400, reason="Bad Request", body=PAGE_400, headers=ERROR_LINES)),
        dict(name="method not implemented", method="OPTIONS", path=P + "/book.epub",
             expect=dict(status=501, reason="Not Implemented", body=PAGE_501, headers=ERROR_LINES)),
        dict(name="HEAD revalidated by tag", method="HEAD", path=P + "/book.epub",
             headers={"If-None-Match": "*"}, expect=not_modified),
        dict(name="GET revalidated by date", path=P + "/book.epub",
             headers={"If-Modified-Since": FIXED_HTTP_DATE}, expect=not_modified),
        dict(name="GET with an older date gets the book", path=P + "/notes.txt",
             headers={"If-Modified-Since": "Thu, 04 Mar 2021 05:06:06 GMT"}, expect=file_ok(NOTES, TEXT_TYPE)),
        dict(name="no access prefix", path="/book.epub", expect=dict(no_answer=True)),
    ]
    for case in cases:
        case.setdefault("method", "GET")
        case.setdefault("headers", {})
    return cases


class SharedCaseChecks(ClientTest):

    def check_case(self, case, status, reason, version, headers, body):
        """The status, the reason phrase, exactly the expected header lines in
        their order, and the exact body."""
        expect = case["expect"]
        self.assertEqual(version, "1.1")
        self.assertEqual((status, reason), (expect["status"], expect["reason"]))
        self.assert_headers(headers, expect["headers"])
        if "Last-Modified" in expect["headers"] and expect["headers"]["Last-Modified"] is None:
            self.assert_date_now(dict(headers)["Last-Modified"])
        self.assert_same_bytes(body, expect["body"])


# ---------------------------------------------------------------------------
# curl


class CurlTests(ClientTest):
    """curl as a person or a script would use it."""

    @classmethod
    def setUpClass(cls):
        cls.curl = need_program("curl")

    def curl_run(self, *args, cwd=None):
        return self.run_client([self.curl, "-sS", "--max-time", "60"] + list(args), cwd=cwd)

    def test_login_prints_the_prefix(self):
        run = self.curl_run(SERVER.url("/_LOGIN_/" + PASSWORD))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, SERVER.prefix.encode())

    def test_whole_file_to_a_file(self):
        """-o writes the exact bytes; -R takes the file's time from Last-Modified;
        the same with a request that says HTTP/1.0."""
        for options in ([], ["--http1.0"]):
            with self.subTest(options=options):
                out_dir = self.scratch()
                out = os.path.join(out_dir, "book.epub")
                heads = os.path.join(out_dir, "heads")
                run = self.curl_run(*options, "-R", "-o", out, "-D", heads,
                                    "-w", "%{http_code}|%{size_download}|%{content_type}",
                                    SERVER.file_url("book.epub"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.decode(), "200|%d|%s" % (len(BOOK), EPUB_TYPE))
                self.assert_same_bytes(Path(out).read_bytes(), BOOK)
                self.assertEqual(int(os.stat(out).st_mtime), FIXED_MTIME)
                [(status_line, headers)] = parse_head_blocks(Path(heads).read_bytes())
                self.assertEqual(status_line, "HTTP/1.1 200 Ok")
                self.assert_headers(headers, file_lines(EPUB_TYPE, len(BOOK)))

    def test_content_type_from_the_name(self):
        for name, content_type in (("book.epub", EPUB_TYPE), ("notes.txt", TEXT_TYPE),
                                   ("doc.pdf", "application/pdf"), ("shelf/index.html", HTML_TYPE),
                                   ("two%20words.txt", TEXT_TYPE)):
            with self.subTest(name=name):
                run = self.curl_run("-o", os.devnull, "-w", "%{http_code}|%{content_type}",
                                    SERVER.file_url(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.decode(), "200|" + content_type)

    def test_head_with_dash_I(self):
        """-I prints the header block alone, and curl finds nothing after it
        (it reports excess data after a HEAD answer in its verbose output)."""
        for name, extra, status_line, expect in (
                ("book.epub", [], "HTTP/1.1 200 Ok", file_lines(EPUB_TYPE, len(BOOK))),
                ("missing.epub", [], "HTTP/1.1 404 Not Found", ERROR_LINES),
                ("shelf", [], "HTTP/1.1 302 Found",
                 {"Content-Type": HTML_TYPE, "Location": "/%s/shelf/" % SERVER.prefix}),
                ("../..", ["--path-as-is"], "HTTP/1.1 400 Bad Request", ERROR_LINES),
                ("book.epub", ["-H", "If-None-Match: *"], "HTTP/1.1 304 Not Modified",
                 NOT_MODIFIED_LINES),
                ("book.epub", ["-H", "If-Modified-Since: " + FIXED_HTTP_DATE], "HTTP/1.1 304 Not Modified",
                 NOT_MODIFIED_LINES)):
            with self.subTest(name=name, extra=extra):
                run = self.curl_run("-v", "-I", *extra, SERVER.file_url(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertNotIn(b"xcess", run.stderr, "curl found bytes after the header block")
                self.assertTrue(run.stdout.endswith(b"\r\n\r\n"), run.stdout)
                [(got_status_line, headers)] = parse_head_blocks(run.stdout)
                self.assertEqual(got_status_line, status_line)
                self.assert_headers(headers, expect)

    def test_not_implemented_method(self):
        run = self.curl_run("-v", "-X", "OPTIONS", SERVER.file_url("book.epub"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"< HTTP/1.1 501 Not Implemented", run.stderr)
        self.assert_same_bytes(run.stdout, PAGE_501)

    def test_revalidation_with_etag(self):
        """curl --etag-save / --etag-compare: the second download is a 304 and
        leaves the saved copy alone."""
        work = self.scratch()
        tag_file = os.path.join(work, "tag")
        out = os.path.join(work, "book.epub")
        first = self.curl_run("--etag-save", tag_file, "-o", out, "-w", "%{http_code}", SERVER.file_url("book.epub"))
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout, b"200")
        self.assertRegex(Path(tag_file).read_text().strip(), r'^"[^"]+"$')
        again = self.curl_run("--etag-compare", tag_file, "-o", out, "-w", "%{http_code}",
                              SERVER.file_url("book.epub"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, b"304")
        self.assert_same_bytes(Path(out).read_bytes(), BOOK)

    def test_ranges_with_dash_r(self):
        n = len(BOOK)
        for byte_range, first, last in (("100-199", 100, 199), ("0-0", 0, 0),
                                  ("65530-131080", 65530, 131080),
                                  ("%d-" % (n - 1000), n - 1000, n - 1),
                                  ("199000-300000", 199000, n - 1)):
            with self.subTest(range=byte_range):
                out_dir = self.scratch()
                out = os.path.join(out_dir, "part")
                heads = os.path.join(out_dir, "heads")
                run = self.curl_run("-r", byte_range, "-o", out, "-D", heads, "-w", "%{http_code}",
                                    SERVER.file_url("book.epub"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout, b"206")
                self.assert_same_bytes(Path(out).read_bytes(), BOOK[first:last + 1])
                [(status_line, headers)] = parse_head_blocks(Path(heads).read_bytes())
                self.assertEqual(status_line, "HTTP/1.1 206 Partial content")
                self.assert_headers(headers, file_lines(
                    EPUB_TYPE, last + 1 - first, **{"Content-Range": "bytes %d-%d/%d" % (first, last, n)}))

    def test_redirect(self):
        """Without -L: the 302 and where it points; with -L: the index page."""
        run = self.curl_run("-o", os.devnull, "-w", "%{http_code}|%{redirect_url}",
                            SERVER.file_url("shelf"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode(), "302|" + SERVER.file_url("shelf/"))
        for name, final, page in (("shelf", "shelf/", INDEX),
                                  ("shelf?view=list", "shelf/?view=list", INDEX),
                                  ("reading%20room", "reading%20room/", ROOM)):
            with self.subTest(name=name):
                out = os.path.join(self.scratch(), "index")
                run = self.curl_run("-L", "-o", out,
                                    "-w", "%{http_code}|%{num_redirects}|%{url_effective}",
                                    SERVER.file_url(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.decode(), "200|1|" + SERVER.file_url(final))
                self.assert_same_bytes(Path(out).read_bytes(), page)

    def test_not_found(self):
        out_dir = self.scratch()
        out = os.path.join(out_dir, "page")
        heads = os.path.join(out_dir, "heads")
        run = self.curl_run("-o", out, "-D", heads, "-w", "%{http_code}",
                            SERVER.file_url("missing.epub"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, b"404")
        self.assert_same_bytes(Path(out).read_bytes(), PAGE_404)
        [(status_line, headers)] = parse_head_blocks(Path(heads).read_bytes())
        self.assertEqual(status_line, "HTTP/1.1 404 Not Found")
        self.assert_headers(headers, {"Cache-Control": "no-cache,no-store", "Content-Type": HTML_TYPE})
        run = self.curl_run("-f", "-o", os.devnull, SERVER.file_url("missing.epub"))
        self.assertEqual(run.returncode, 22, "curl --fail on a 404")

    def test_no_prefix_is_an_empty_reply(self):
        for path in ("/book.epub", "/", "/shelf/"):
            with self.subTest(path=path):
                run = self.curl_run(SERVER.url(path))
                self.assertEqual(run.returncode, 52, run.stderr)
                self.assertEqual(run.stdout, b"")


# ---------------------------------------------------------------------------
# Python's http.client


class HttpClientTests(SharedCaseChecks):
    """Each request of the shared table on its own connection, without
    following redirects."""

    def exchange(self, case):
        conn = http.client.HTTPConnection("127.0.0.1", SERVER.port, timeout=60)
        try:
            conn.request(case["method"], case["path"], headers=case["headers"])
            resp = conn.getresponse()
            body = resp.read()
            self.assertEqual(resp.msg.defects, [], "header parse defects")
            self.assertTrue(resp.will_close)
            version = {10: "1.0", 11: "1.1"}.get(resp.version, str(resp.version))
            return resp.status, resp.reason, version, resp.getheaders(), body
        finally:
            conn.close()

    def test_shared_cases(self):
        for case in shared_cases(SERVER.prefix):
            with self.subTest(case["name"]):
                if case["expect"].get("no_answer"):
                    with self.assertRaises(http.client.RemoteDisconnected):
                        self.exchange(case)
                    continue
                self.check_case(case, *self.exchange(case))

    def test_last_modified_is_the_file_time(self):
        status, _, _, headers, _ = self.exchange(
            dict(method="HEAD", path="/%s/doc.pdf" % SERVER.prefix, headers={}))
        self.assertEqual(status, 200)
        stamp = email.utils.parsedate_to_datetime(dict(headers)["Last-Modified"])
        self.assertEqual(stamp.timestamp(), os.stat(os.path.join(LIB_DIR, "doc.pdf")).st_mtime)


# ---------------------------------------------------------------------------
# Node's built-in http client


class NodeTests(SharedCaseChecks):
    """The shared table through node_client.js: the strict parser must accept
    every answer; an 'error' or 'aborted' event fails the case."""

    @classmethod
    def setUpClass(cls):
        cls.node = need_program("node", "nodejs")
        cases = shared_cases(SERVER.prefix)
        requests = [dict(name=c["name"], method=c["method"], path=c["path"], headers=c["headers"])
                    for c in cases]
        home = tempfile.mkdtemp(dir=WORK_DIR)
        try:
            run = subprocess.run([cls.node, str(HERE / "node_client.js"), str(SERVER.port)],
                                 input=json.dumps(requests).encode(), env=client_env(home),
                                 capture_output=True, timeout=CLIENT_TIMEOUT)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        if run.returncode != 0:
            raise AssertionError("node_client.js failed (%d): %s" % (run.returncode, run.stderr.decode()))
        cls.cases = cases
        cls.results = json.loads(run.stdout)

    def test_every_request_has_a_result(self):
        self.assertEqual([r["name"] for r in self.results], [c["name"] for c in self.cases])

    def test_shared_cases(self):
        for case, result in zip(self.cases, self.results):
            with self.subTest(case["name"]):
                if case["expect"].get("no_answer"):
                    self.assertIsNone(result["statusCode"])
                    self.assertEqual(result["bytesRead"], 0)
                    self.assertEqual([(e["where"], e["code"]) for e in result["errors"]],
                                     [("request", "ECONNRESET")], result["errors"])
                    continue
                raw = result["rawHeaders"]
                headers = list(zip(raw[0::2], raw[1::2]))
                body = base64.b64decode(result["body"])
                # Every byte that came in on the connection: the header block
                # as the server writes it, the body, and nothing more.
                head_length = (len("HTTP/1.1 %d %s\r\n" % (result["statusCode"], result["statusMessage"]))
                               + sum(len(name) + len(value) + 4 for name, value in headers) + 2)
                self.assertEqual(result["bytesRead"], head_length + len(body),
                                 "bytes received on the connection")
                errors = [(e["where"], e["code"]) for e in result["errors"]]
                self.assertEqual(errors, [], result["errors"])
                self.assertTrue(result["complete"], "the client saw an incomplete message")
                self.check_case(case, result["statusCode"], result["statusMessage"],
                                result["httpVersion"], headers, body)


# ---------------------------------------------------------------------------
# wget


class WgetTests(ClientTest):

    @classmethod
    def setUpClass(cls):
        cls.wget = need_program("wget")

    def wget_run(self, *args, cwd=None):
        return self.run_client([self.wget, "--no-config", "--tries=1", "--timeout=60"] + list(args),
                               cwd=cwd)

    def server_responses(self, stderr):
        """The status lines that --server-response printed, in order."""
        return re.findall(r"^  (HTTP/\S+ \d{3} .*?)\r?$", stderr.decode("latin-1"), re.M)

    def test_whole_file(self):
        out = os.path.join(self.scratch(), "book.epub")
        run = self.wget_run("--server-response", "-O", out, SERVER.file_url("book.epub"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server_responses(run.stderr), ["HTTP/1.1 200 Ok"])
        self.assertIn("\n  Content-Length: %d\n" % len(BOOK), run.stderr.decode("latin-1"))
        self.assert_same_bytes(Path(out).read_bytes(), BOOK)

    def test_file_time_from_last_modified(self):
        """Saved under its own name, the file gets the time of Last-Modified."""
        out_dir = self.scratch()
        run = self.wget_run("-q", "-P", out_dir, SERVER.file_url("notes.txt"))
        self.assertEqual(run.returncode, 0, run.stderr)
        out = os.path.join(out_dir, "notes.txt")
        self.assert_same_bytes(Path(out).read_bytes(), NOTES)
        self.assertEqual(int(os.stat(out).st_mtime), FIXED_MTIME)

    def test_range_header(self):
        """wget takes a 206 that starts where it expects (at 0 for a new file)."""
        out = os.path.join(self.scratch(), "part")
        run = self.wget_run("--server-response", "--header=Range: bytes=0-99", "-O", out,
                            SERVER.file_url("book.epub"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server_responses(run.stderr), ["HTTP/1.1 206 Partial content"])
        self.assertIn("\n  Content-Range: bytes 0-99/%d\n" % len(BOOK), run.stderr.decode("latin-1"))
        self.assert_same_bytes(Path(out).read_bytes(), BOOK[:100])

    def test_resume_with_continue(self):
        """-c asks for the rest of a partly downloaded file (Range: bytes=N-)
        and appends the 206 body."""
        n = len(BOOK)
        for have in (1, 65536, 100_001, n - 1):
            with self.subTest(already_have=have):
                out = os.path.join(self.scratch(), "book.epub")
                Path(out).write_bytes(BOOK[:have])
                run = self.wget_run("--server-response", "-c", "-O", out, SERVER.file_url("book.epub"))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server_responses(run.stderr), ["HTTP/1.1 206 Partial content"])
                self.assertIn("\n  Content-Range: bytes %d-%d/%d\n" % (have, n - 1, n),
                              run.stderr.decode("latin-1"))
                self.assert_same_bytes(Path(out).read_bytes(), BOOK)

    def test_continue_on_a_finished_download(self):
        """-c on a file it already has whole asks for bytes from its size on:
        416 with that size, and wget says it has it all and succeeds (it used
        to retry a 206 it could not use, and fail)."""
        out = os.path.join(self.scratch(), "book.epub")
        Path(out).write_bytes(BOOK)
        run = self.wget_run("--server-response", "-c", "-O", out, SERVER.file_url("book.epub"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.server_responses(run.stderr), ["HTTP/1.1 416 Range Not Satisfiable"])
        self.assertIn("\n  Content-Range: bytes */%d\n" % len(BOOK), run.stderr.decode("latin-1"))
        self.assertIn(b"already fully retrieved", run.stderr)
        self.assert_same_bytes(Path(out).read_bytes(), BOOK)

    def test_redirect_followed(self):
        for name, page in (("shelf", INDEX), ("reading%20room", ROOM)):
            with self.subTest(name=name):
                out = os.path.join(self.scratch(), "index")
                run = self.wget_run("--server-response", "-O", out, SERVER.file_url(name))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.server_responses(run.stderr),
                                 ["HTTP/1.1 302 Found", "HTTP/1.1 200 Ok"])
                self.assertIn("\n  Location: /%s/%s/\n" % (SERVER.prefix, name),
                              run.stderr.decode("latin-1"))
                self.assert_same_bytes(Path(out).read_bytes(), page)

    def test_not_found(self):
        out = os.path.join(self.scratch(), "page")
        run = self.wget_run("--server-response", "--content-on-error", "-O", out,
                            SERVER.file_url("missing.epub"))
        self.assertEqual(run.returncode, 8, run.stderr)  # 8: the server answered with an error
        self.assertEqual(self.server_responses(run.stderr), ["HTTP/1.1 404 Not Found"])
        self.assert_same_bytes(Path(out).read_bytes(), PAGE_404)

    def test_no_prefix(self):
        out = os.path.join(self.scratch(), "nothing")
        run = self.wget_run("-O", out, SERVER.url("/book.epub"))
        self.assertEqual(run.returncode, 4, run.stderr)  # 4: network failure
        self.assertIn(b"No data received", run.stderr)


# ---------------------------------------------------------------------------
# The README walk-through


class ReadmeWalkthrough(ClientTest):
    """The steps a person follows: start the server on the demo library, log
    in with curl, fetch the book with curl -O and the first 100 bytes of the
    notes with curl -r; with the catalog on (as the walk-through's second
    part starts it, which changes none of the first part's answers), the
    library's feed, the comic's cover and one of its pages. Run on a copy of
    examples/library/, on a free port."""

    @classmethod
    def setUpClass(cls):
        cls.curl = need_program("curl")
        cls.demo = ROOT / "examples" / "library"
        if not cls.demo.is_dir():
            raise AssertionError("demo library missing: examples/library")
        cls.place = tempfile.mkdtemp(prefix="shelfd-clients-demo-")
        cls.library = os.path.join(cls.place, "library")
        shutil.copytree(cls.demo, cls.library)
        cls.password = "demo-" + os.urandom(6).hex()
        try:
            cls.server = Server(cls.library, cls.password, {"SHELFD_CATALOG": "1"}).start()
        except BaseException:
            shutil.rmtree(cls.place, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.place, ignore_errors=True)

    def base(self):
        return "http://127.0.0.1:%d" % self.server.port

    def commands(self, prefix):
        """The walk-through's commands, exactly as a person types them."""
        return {
            "login": "curl %s/_LOGIN_/%s" % (self.base(), self.password),
            "book": "curl -O %s/%s/book.epub" % (self.base(), prefix),
            "notes": "curl -r 0-99 %s/%s/notes.txt" % (self.base(), prefix),
            "catalog": "curl %s/%s/?opds" % (self.base(), prefix),
            "cover": "curl -O %s/%s/comic.cbz/p1.png" % (self.base(), prefix),
            "page": "curl -o page.png '%s/%s/comic.cbz?opds-page=2'" % (self.base(), prefix),
        }

    def test_walkthrough(self):
        work = self.scratch()
        home = self.scratch()
        login = self.run_client(shlex.split(self.commands("<prefix>")["login"]), cwd=work, home=home)
        self.assertEqual(login.returncode, 0, login.stderr)
        prefix = login.stdout.decode("latin-1")
        self.assertRegex(prefix, r"\A[0-9A-F]{16}\Z")
        self.assertEqual(prefix, self.server.prefix)

        commands = self.commands(prefix)
        book = self.run_client(shlex.split(commands["book"]), cwd=work, home=home)
        self.assertEqual(book.returncode, 0, book.stderr)
        self.assertEqual(book.stdout, b"")
        self.assertEqual(sorted(os.listdir(work)), ["book.epub"])
        self.assert_same_bytes(Path(work, "book.epub").read_bytes(),
                               Path(self.library, "book.epub").read_bytes())

        notes = self.run_client(shlex.split(commands["notes"]), cwd=work, home=home)
        self.assertEqual(notes.returncode, 0, notes.stderr)
        expected = Path(self.library, "notes.txt").read_bytes()[:100]
        self.assertEqual(len(expected), 100)
        self.assert_same_bytes(notes.stdout, expected)

    def test_catalog_walkthrough(self):
        work = self.scratch()
        home = self.scratch()
        commands = self.commands(self.server.prefix)
        feed = self.run_client(shlex.split(commands["catalog"]), cwd=work, home=home)
        self.assertEqual(feed.returncode, 0, feed.stderr)
        self.assertIn(b"<title>The Lamp on the Shelf</title>", feed.stdout)
        self.assertIn(b"<title>The Night Shelf</title>", feed.stdout)
        with zipfile.ZipFile(Path(self.library, "comic.cbz")) as comic:
            cover, page = comic.read("p1.png"), comic.read("p10.png")
        for name, expected in (("cover", ("p1.png", cover)), ("page", ("page.png", page))):
            got = self.run_client(shlex.split(commands[name]), cwd=work, home=home)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assert_same_bytes(Path(work, expected[0]).read_bytes(), expected[1])

    def test_run_script_prints_these_commands(self):
        """scripts/run.sh tells the person what to type: its curl lines, with
        the port, the password and the prefix filled in, are commands of the
        walk-through."""
        script = (ROOT / "scripts" / "run.sh").read_text()
        printed = re.findall(r'^\s*echo\s+"[^"]*?(curl [^"]*)"', script, re.M)
        self.assertTrue(printed, "scripts/run.sh prints no curl command")
        walk = set(self.commands(self.server.prefix).values())
        for line in printed:
            command = (line.replace("$port", str(self.server.port))
                       .replace("${port}", str(self.server.port))
                       .replace("$SHELFD_PASSWORD", self.password)
                       .replace("${SHELFD_PASSWORD}", self.password)
                       .replace("<prefix>", self.server.prefix))
            self.assertIn(command, walk)


if __name__ == "__main__":
    unittest.main(verbosity=2)
