#!/usr/bin/env bash
# Archive entries beside the same bytes as plain files, served by one shelfd
# (SHELFD_ARCHIVE_ENTRIES=1) in one run:
#
#   stored    a 64 KiB stored entry of book.cbz      vs  page.bin, its bytes
#   deflated  a deflated entry of book.epub whose    vs  chapter.xhtml.gz, the
#             compressed stream is 64 KiB                 same gzip member as a file
#
# Each pair is fetched with wrk (Connection: close, 4 threads, 16
# connections), the four URLs interleaved in a different order every round.
# The processor time of the server and all its connection children comes
# from a cpuacct (cgroup v1) or cgroup v2 group made for the run (as root);
# without one, the CPU column says n/a. Prints one line per URL (median
# requests/s over the rounds and processor time per request) and the ratio
# of each entry to its plain file.
#
#   bench/entries.sh [--rounds N] [--duration S] [--out FILE]
#
# Builds shelfd (Release) into bench/.build; installs wrk when missing.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
. "$ROOT/scripts/lib.sh"

ROUNDS=5
DURATION=4
OUT=""
while [ $# -gt 0 ]; do
    case "$1" in
    --rounds) ROUNDS=$2; shift ;;
    --duration) DURATION=$2; shift ;;
    --out) OUT=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

say() { printf '%s\n' "$*" >&2; }
die() { say "entries.sh: $*"; exit 1; }

"$ROOT/scripts/install-deps.sh" bench >&2 || die "installing the benchmark's tools failed"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/shelfd-entries-bench.XXXXXX")
DATA="$TMP/data"
SERVER_PID=""
GROUP=""
cleanup() {
    set +e
    [ -n "$SERVER_PID" ] && stop_process "$SERVER_PID"
    [ -n "$GROUP" ] && rmdir "$GROUP" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT

say "building shelfd (Release) in bench/.build"
{ cmake -S "$ROOT" --preset linux-x86_64 -B "$HERE/.build" \
    && cmake --build "$HERE/.build" -j"$(build_jobs)" --target shelfd; } >"$TMP/build.log" 2>&1 \
    || { cat "$TMP/build.log" >&2; die "shelfd build failed"; }

# The archives and the plain files with the same bytes; expect/ holds what
# each URL must answer (the gzip member for the deflated entry).
mkdir -p "$DATA" "$TMP/expect"
python3 - "$DATA" "$TMP/expect" <<'EOF'
import os, random, struct, sys, zipfile, zlib
data, expect = sys.argv[1:]
rng = random.Random(20)
page = rng.randbytes(65536)
# Text that deflates to about 64 KiB: words drawn at random.
words = [bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randrange(2, 9))) for _ in range(4000)]
text = b""
while True:
    text += b" ".join(rng.choice(words) for _ in range(2000)) + b"\n"
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = packer.compress(text) + packer.flush()
    if len(raw) >= 65536:
        break
with zipfile.ZipFile(os.path.join(data, "book.cbz"), "w") as zf:
    zf.writestr(zipfile.ZipInfo("pages/page.bin", (2024, 1, 1, 0, 0, 0)), page)
member = zipfile.ZipInfo("OEBPS/chapter.xhtml", (2024, 1, 1, 0, 0, 0))
member.compress_type = zipfile.ZIP_DEFLATED
with zipfile.ZipFile(os.path.join(data, "book.epub"), "w", compresslevel=6) as zf:
    zf.writestr("mimetype", b"application/epub+zip")
    zf.writestr(member, text)
    raw_len = zf.getinfo("OEBPS/chapter.xhtml").compress_size
gzip_member = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + raw
               + struct.pack("<II", zlib.crc32(text), len(text) & 0xFFFFFFFF))
assert raw_len == len(raw), (raw_len, len(raw))
for name, body in [("page.bin", page), ("chapter.xhtml.gz", gzip_member)]:
    with open(os.path.join(data, name), "wb") as f:
        f.write(body)
for name, body in [("stored", page), ("deflated", gzip_member)]:
    with open(os.path.join(expect, name), "wb") as f:
        f.write(body)
print("deflated stream: %d bytes (%d inflated)" % (len(raw), len(text)), file=sys.stderr)
EOF

# A group that holds the server and every child it forks.
if [ "$(id -u)" -eq 0 ]; then
    for base in /sys/fs/cgroup/cpuacct /sys/fs/cgroup/unified /sys/fs/cgroup; do
        if [ -w "$base" ] && { [ -f "$base/cpuacct.usage" ] || [ -f "$base/cgroup.controllers" ]; }; then
            GROUP="$base/shelfd-entries-bench-$$"
            mkdir "$GROUP" 2>/dev/null && break
            GROUP=""
        fi
    done
fi
# Processor time of the group so far, in microseconds.
group_cpu_us() {
    if [ -z "$GROUP" ]; then echo ""; return; fi
    if [ -f "$GROUP/cpuacct.usage" ]; then
        awk '{printf "%d", $1 / 1000}' "$GROUP/cpuacct.usage"
    else
        awk '$1 == "usage_usec" {print $2}' "$GROUP/cpu.stat"
    fi
}

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(
    [ -n "$GROUP" ] && echo $BASHPID >"$GROUP/cgroup.procs"
    SHELFD_PASSWORD=secret SHELFD_PORT=$PORT SHELFD_ARCHIVE_ENTRIES=1 exec "$HERE/.build/shelfd" "$DATA"
) >/dev/null 2>&1 </dev/null &
SERVER_PID=$!
for _ in $(seq 100); do
    PREFIX=$(curl -s "http://127.0.0.1:$PORT/_LOGIN_/secret" || true)
    [ -n "$PREFIX" ] && break
    sleep 0.1
done
[ -n "$PREFIX" ] || die "shelfd did not start"

declare -A URL=(
    [stored-entry]="book.cbz/pages/page.bin"
    [stored-plain]="page.bin"
    [deflated-entry]="book.epub/OEBPS/chapter.xhtml"
    [deflated-plain]="chapter.xhtml.gz"
)
CASES=(stored-entry stored-plain deflated-entry deflated-plain)
for name in "${CASES[@]}"; do
    curl -s -o "$TMP/got" "http://127.0.0.1:$PORT/$PREFIX/${URL[$name]}"
    cmp -s "$TMP/got" "$TMP/expect/${name%-*}" || die "$name: the answer is not the expected bytes"
done

RESULTS="$TMP/results.tsv"
: >"$RESULTS"
for round in $(seq "$ROUNDS"); do
    mapfile -t order < <(for i in 0 1 2 3; do echo "${CASES[$(((i + round) % 4))]}"; done)
    say "round $round/$ROUNDS: ${order[*]}"
    for name in "${order[@]}"; do
        before=$(group_cpu_us)
        timeout -k 5 $((DURATION + 60)) wrk -t 4 -c 16 -d "${DURATION}s" --timeout 30s \
            -H 'Connection: close' -s "$HERE/report.lua" "http://127.0.0.1:$PORT/$PREFIX/${URL[$name]}" \
            >"$TMP/wrk.txt" 2>&1 || true
        after=$(group_cpu_us)
        line=$(grep '^BENCH ' "$TMP/wrk.txt" | tail -1)
        requests=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
        duration=$(sed -n 's/.* duration_us=\([0-9]*\).*/\1/p' <<<"$line")
        errors=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^(connect|read|write|status|timeout)=/) {split($i, kv, "="); s += kv[2]}} END {print s + 0}' <<<"$line")
        [ -n "$requests" ] && [ "$requests" -gt 0 ] || die "$name: no result"
        cpu=""
        [ -n "$before" ] && cpu=$(awk -v a="$after" -v b="$before" -v r="$requests" 'BEGIN {printf "%.1f", (a - b) / r}')
        printf '%s\t%s\t%s\t%s\t%s\n' "$round" "$name" \
            "$(awk -v r="$requests" -v d="$duration" 'BEGIN {printf "%.1f", r * 1e6 / d}')" "${cpu:-n/a}" "$errors" \
            >>"$RESULTS"
    done
done

python3 - "$RESULTS" "$ROUNDS" "$DURATION" <<'EOF' | tee "${OUT:-/dev/null}"
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
rounds, duration = sys.argv[2:]
def median(name, column):
    values = [float(r[column]) for r in rows if r[1] == name and r[column] != "n/a"]
    return statistics.median(values) if values else None
print("archive entries vs the same bytes as plain files: %s rounds of %s s, wrk -t4 -c16, Connection: close"
      % (rounds, duration))
for kind in ("stored", "deflated"):
    entry, plain = median(kind + "-entry", 2), median(kind + "-plain", 2)
    cpu_entry, cpu_plain = median(kind + "-entry", 3), median(kind + "-plain", 3)
    errors = sum(int(r[4]) for r in rows if r[1].startswith(kind))
    cpu = lambda v: "n/a" if v is None else "%.1f us" % v
    print("%-8s entry %8.0f req/s  %s CPU/req | plain file %8.0f req/s  %s CPU/req | entry/plain %.2fx req/s, %s CPU%s"
          % (kind, entry, cpu(cpu_entry), plain, cpu(cpu_plain), entry / plain,
             "n/a" if cpu_entry is None else "%.2fx" % (cpu_entry / cpu_plain),
             "" if not errors else "  (%d errors)" % errors))
EOF
