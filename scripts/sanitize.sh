#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-san (Debug), runs the CTest suite there, then runs the server itself
# for a handful of requests. Exits non-zero on a failing test or on any
# sanitizer report.
#
#   scripts/sanitize.sh
#
# Environment:
#   SHELFD_SAN_BUILD_DIR  build tree to use (default: build-san in the repo)
#
# The server answers in forked children, whose exit status nobody looks at,
# and the tests start it as a separate process: sanitizer reports therefore
# go to files (log_path) that are checked at the end, not only to the
# failing process's stderr. The children end with _exit, which skips the
# leak check at exit, so they cannot fail it falsely; the leak check stays on
# for the test programs wherever LeakSanitizer can run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SHELFD_SAN_BUILD_DIR:-$root/build-san}
. "$root/scripts/lib.sh"

"$root/scripts/install-deps.sh" test
drop_foreign_cache "$build"
cmake -S "$root" --preset sanitize -B "$build" >/dev/null
cmake --build "$build" -j"$(build_jobs)"

work=$(mktemp -d "${TMPDIR:-/tmp}/shelfd_san.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# LeakSanitizer needs to stop the process's threads (ptrace-like); where the
# sandbox forbids that (or the run is itself traced) it fails every process
# at exit, so it is turned off when a small leaking program shows that.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cat >"$work/leak_probe.cpp" <<'PROBE'
#include <cstdlib>
__attribute__((noinline)) static void lose() {
    void* volatile block = malloc(64);
    block = nullptr;
}
int main() {
    for (int i = 0; i < 64; i++) lose();
    return 0;
}
PROBE
detect_leaks=1
if "${compiler:-c++}" -fsanitize=address -O0 -o "$work/leak_probe" "$work/leak_probe.cpp" 2>/dev/null; then
  probe=$(ASAN_OPTIONS=detect_leaks=1 "$work/leak_probe" 2>&1 || true)
  if grep -q "detected memory leaks" <<<"$probe"; then
    echo "sanitize: LeakSanitizer works here: leak checks on"
  elif grep -Eq "LeakSanitizer has encountered a fatal error|does not work under ptrace" <<<"$probe"; then
    detect_leaks=0
    echo "sanitize: LeakSanitizer cannot run here: leak checks off"
  else
    echo "sanitize: LeakSanitizer missed the probe's leak; leak checks stay on"
  fi
fi

logs="$work/logs"
mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=$detect_leaks:abort_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="log_path=$logs/lsan"

status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)") || status=1

# The server under the sanitizers: a few requests that take the main roads
# (login, file, range, redirect, index, errors) through forked children.
data="$work/data"
mkdir -p "$data/dir" "$data/empty"
printf 'hello, reader\n' >"$data/book.txt"
printf '<p>index</p>\n' >"$data/dir/index.htm"
password=sanitize-check
# The port is chosen free; a server that cannot bind after all ends at once,
# and start_on_free_port tries another port.
port=0
if start_on_free_port "$work/server.out" env SHELFD_PASSWORD=$password SHELFD_TIMEOUT_SECONDS=5 \
    "$build/shelfd" "$data"; then
  server_pid=$SERVER_PID
  port=$SERVER_PORT
fi

# Sends one request and prints the whole answer (nothing when the server
# closes the connection without one).
send() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%b' "$1" >&3 || true
  timeout 10 cat <&3 || true
  exec 3<&-
}
# The status line of the answer, "-" for none.
status_line() {
  local line
  line=$(send "$1" 2>/dev/null | head -n 1 | tr -d '\r\0')
  echo "${line:--}"
}

prefix=$(send "GET /_LOGIN_/$password HTTP/1.1\r\n\r\n" 2>/dev/null | tail -n 1 | tr -d '\r\n')
server_status=0
if ! [[ "$prefix" =~ ^[0-9A-F]{16}$ ]]; then
  echo "sanitize: the server did not answer the login (got '$prefix')"
  server_status=1
else
  while IFS='|' read -r request expected; do
    got=$(status_line "${request//\/P\//\/$prefix\/}")
    if [[ "$got" != "$expected"* ]]; then
      echo "sanitize: '$request' answered '$got', expected '$expected'"
      server_status=1
    fi
  done <<'EOF'
GET /P/book.txt HTTP/1.1\r\nHost: localhost\r\n\r\n|HTTP/1.1 200
GET /P/book.txt HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n|HTTP/1.1 206
HEAD /P/book.txt HTTP/1.1\r\nRange: bytes=3-\r\n\r\n|HTTP/1.1 206
GET /P/dir/ HTTP/1.1\r\n\r\n|HTTP/1.1 200
GET /P/empty/ HTTP/1.1\r\n\r\n|-
GET /P/missing.txt HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (MSIE 6.0)\r\n\r\n|HTTP/1.1 404
GET /x/../P/./book.txt HTTP/1.1\r\n\r\n|HTTP/1.1 200
GET /P/dir?q=%41 HTTP/1.1\r\n\r\n|HTTP/1.1 302
GET //etc/passwd HTTP/1.1\r\n\r\n|HTTP/1.1 400
PUT /P/book.txt HTTP/1.1\r\n\r\n|HTTP/1.1 501
GET /_LOGIN_/wrong HTTP/1.1\r\n\r\n|HTTP/1.1 200
GET /no-prefix HTTP/1.1\r\n\r\n|-
garbage\r\n\r\n|HTTP/1.1 400
EOF
fi
stop_process "$server_pid"
server_pid=
# Let the last children finish writing their logs.
sleep 0.5

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitize: sanitizer reports:"
  for report in "$logs"/*; do
    echo "==== $(basename "$report")"
    cat "$report"
  done
  status=1
fi
if [ "$server_status" != 0 ]; then
  echo "---- server output ----"
  cat "$work/server.out"
  status=1
fi

if [ "$status" = 0 ]; then
  echo "sanitize: tests and server run clean"
else
  echo "sanitize: FAILED"
fi
exit "$status"
