#!/usr/bin/env bash
# Quick check of one shelfd binary over HTTP with curl: login, a whole file,
# a byte range, and a sparse 5 GiB file (its size and a range past 4 GiB, the
# case that breaks first when a 32-bit build loses its 64-bit offsets).
#
#   scripts/smoke-test.sh BINARY [RUNNER]
#
# RUNNER runs the binary, e.g. qemu-arm for a 32-bit ARM build on a PC.
# Prints "smoke: N passed, N failed" and exits non-zero on any failure.
set -uo pipefail

if (($# < 1)); then
    echo "usage: $0 BINARY [RUNNER]" >&2
    exit 2
fi
bin=$1
runner=${2:-}
command -v curl >/dev/null || { echo "smoke: curl is needed" >&2; exit 2; }
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

work=$(mktemp -d)
data=$work/data
mkdir "$data"
server_pid=

cleanup() {
    stop_process "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
    if [[ $2 == "$3" ]]; then
        passed=$((passed + 1))
        echo "  ok    $1"
    else
        failed=$((failed + 1))
        echo "  FAIL  $1: expected [$2], got [$3]"
    fi
}

printf 'hello from shelfd\n' >"$data/hello.txt"
# 5 GiB, all holes but 8 marker bytes at 4.5 GiB (4831838208).
big_size=5368709120
marker_at=4831838208
truncate -s "$big_size" "$data/big.bin"
printf 'MARKER42' | dd of="$data/big.bin" bs=1 seek="$marker_at" conv=notrunc status=none

# Starts the server on a free port (another one when it cannot bind after
# all), then logs in.
password=smoke-pw
base=
prefix=
if start_on_free_port "$work/server.log" env SHELFD_PASSWORD=$password $runner "$bin" "$data"; then
    server_pid=$SERVER_PID
    port=$SERVER_PORT
    for _ in $(seq 1 100); do
        prefix=$(curl -sf --max-time 2 "http://127.0.0.1:$port/_LOGIN_/$password" 2>/dev/null) && break
        prefix=
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -n $prefix ]] && base=http://127.0.0.1:$port
fi
if [[ -z $base ]]; then
    echo "smoke: the server did not answer the login; its output:" >&2
    cat "$work/server.log" >&2
    echo "smoke: 0 passed, 1 failed"
    exit 1
fi

echo "smoke: $bin${runner:+ under $runner} on port $port"
check "login answers a 16-digit prefix" 1 "$([[ $prefix =~ ^[0-9A-F]{16}$ ]] && echo 1 || echo 0)"
check "whole file" "hello from shelfd" "$(curl -sf "$base/$prefix/hello.txt")"
check "range 6-9" "from" "$(curl -sf -r 6-9 "$base/$prefix/hello.txt")"
check "range status 206" 206 "$(curl -s -o /dev/null -w '%{http_code}' -r 6-9 "$base/$prefix/hello.txt")"

head=$(curl -sfI "$base/$prefix/big.bin" | tr -d '\r')
check "5 GiB Content-Length" "Content-Length: $big_size" "$(grep -i '^Content-Length:' <<<"$head")"
marker_end=$((marker_at + 7))
check "range at 4.5 GiB" MARKER42 "$(curl -sf -r "$marker_at-$marker_end" "$base/$prefix/big.bin")"
range_head=$(curl -s -o /dev/null -D - -r "$marker_at-$marker_end" "$base/$prefix/big.bin" | tr -d '\r')
check "Content-Range at 4.5 GiB" "Content-Range: bytes $marker_at-$marker_end/$big_size" \
    "$(grep -i '^Content-Range:' <<<"$range_head")"
last=$((big_size - 1))
check "last byte of 5 GiB (open range)" 1 \
    "$(curl -sf -r "$last-" "$base/$prefix/big.bin" | wc -c | tr -d ' ')"
check "64 KiB across the marker" 65536 \
    "$(curl -sf -r "$((marker_at - 30000))-$((marker_at + 35535))" "$base/$prefix/big.bin" | wc -c | tr -d ' ')"

echo "smoke: $passed passed, $failed failed"
((failed == 0))
