#!/usr/bin/env bash
# What kept connections change for a real browser page: headless Chromium
# loads a page of 300 thumbnails, every one an entry of one comic book
# archive (SHELFD_ARCHIVE_ENTRIES=1: <img src="comic.cbz/page-001.png">),
# served with the page from the same server (same origin), from:
#
#   shelfd                 every answer closes its connection (one child each)
#   shelfd+ka              SHELFD_KEEP_ALIVE_SECONDS=5
#   shelfd-android(+ka)    the same two with the Android x86_64 binary (static
#                          musl, as scripts/build-android.sh makes it; it runs
#                          natively here)
#   nginx+ka               nginx, one worker, keep-alive on, serving the same
#                          page and the thumbnails as plain files under the
#                          same URLs (an anchor)
#
# in two cases: the thumbnails stored in the archive, and deflated (answered
# as gzip members; shelfd only). Every load is timed in the page itself, from
# the start of the navigation until every image has loaded and decoded, in
# a fresh browser context with the cache disabled; a broken image fails the
# run. The pages are interleaved, their order rotated every round, after one
# untimed load of each. Then, in a separate untimed pass, every server runs
# once more under strace, which counts the children it forks and the
# connections it accepts during one load of each page; the browser's own
# count of connections comes from the DevTools protocol.
#
#   bench/browser_strip.sh            full run (5 rounds, both cases, the
#                                     Android binary; about 3 minutes)
#   bench/browser_strip.sh --quick    3 rounds, stored only, no Android binary
#
# Options:
#   --quick            as above
#   --rounds N         number of timed rounds (default 5, quick 3)
#   --images N         thumbnails on the page (default 300)
#   --no-android       leave the Android binary out
#   --android-binary F use F (say dist/android/x86_64/libshelfd.so) as the
#                      Android binary instead of building it
#   --no-nginx         leave nginx out
#   --keep             keep the temporary folder (pages, logs, traces)
#   --out FILE         also write the table to FILE
#
# Writes bench/results/latest-browser-thumbs.md (the run's conditions and
# the table); a full run also writes DATE-browser-thumbs.md beside it.
#
# Environment: BENCH_PORT_BASE (first port tried, default 39380), BENCH_NICE
# (priority of the run and all it starts when run as root, default -10; 0
# keeps the normal priority), SHELFD_CHROMIUM (default /usr/bin/chromium).
#
# Installs what is missing (scripts/install-deps.sh bench: nginx, strace,
# Chromium, node and the playwright-core of tests/clients/browser), builds
# shelfd (Release) into bench/.build and the Android x86_64 binary into
# bench/.build-android-x86_64, stops only the processes it started.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
. "$ROOT/scripts/lib.sh"

MODE=full
ROUNDS=""
IMAGES=300
ANDROID=""
ANDROID_BINARY=""
NGINX_ON=1
KEEP=0
OUT_EXTRA=""
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) MODE=quick ;;
    --rounds) ROUNDS=$2; shift ;;
    --images) IMAGES=$2; shift ;;
    --no-android) ANDROID=0 ;;
    --android-binary) ANDROID_BINARY=$2; ANDROID=1; shift ;;
    --no-nginx) NGINX_ON=0 ;;
    --keep) KEEP=1 ;;
    --out) OUT_EXTRA=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

say() { printf '%s\n' "$*" >&2; }
die() { say "browser_strip.sh: $*"; exit 1; }

if [ "$MODE" = quick ]; then
    : "${ROUNDS:=3}" "${ANDROID:=0}"
    CASES=(stored)
else
    : "${ROUNDS:=5}" "${ANDROID:=1}"
    CASES=(stored deflated)
fi
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "--rounds wants a positive number"
[[ $IMAGES =~ ^[1-9][0-9]*$ ]] && [ "$IMAGES" -le 999 ] || die "--images wants a number from 1 to 999"
KA_SECONDS=5
PASSWORD=secret
CHROMIUM=${SHELFD_CHROMIUM:-/usr/bin/chromium}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

SERVERS=(shelfd shelfd+ka)
[ "$ANDROID" = 1 ] && SERVERS+=(shelfd-android shelfd-android+ka)
[ "$NGINX_ON" = 1 ] && SERVERS+=(nginx+ka)

declare -A PORT PID PREFIX
TRACER_PID=""
TRACED_PID=""
cleanup() {
    local name
    set +e
    stop_traced
    for name in "${SERVERS[@]}"; do
        [ -n "${PID[$name]:-}" ] && stop_process "${PID[$name]}"
    done
    # The servers are stopped: only now may the data folder go away.
    if [ -n "${TMP:-}" ] && [ -d "$TMP" ]; then
        if [ $KEEP -eq 1 ]; then say "kept $TMP"; else rm -rf "$TMP"; fi
    fi
}

# ---------------------------------------------------------------- builds ----

build_shelfd() {
    say "building shelfd (Release) in bench/.build"
    { cmake -S "$ROOT" --preset linux-x86_64 -B "$HERE/.build" \
        && cmake --build "$HERE/.build" -j"$(build_jobs)" --target shelfd; } >"$TMP/build.log" 2>&1 \
        || { cat "$TMP/build.log" >&2; die "shelfd build failed"; }
    SHELFD="$HERE/.build/shelfd"
    [ "$ANDROID" = 1 ] || return 0
    if [ -n "$ANDROID_BINARY" ]; then
        SHELFD_ANDROID=$(readlink -f "$ANDROID_BINARY")
        [ -x "$SHELFD_ANDROID" ] || die "--android-binary: $ANDROID_BINARY is not an executable"
        return 0
    fi
    # As scripts/build-android.sh builds the x86_64 one (the same preset),
    # stripped as it ships.
    local build="$HERE/.build-android-x86_64"
    say "building the Android x86_64 binary in bench/.build-android-x86_64"
    drop_foreign_cache "$build"
    { cmake -S "$ROOT" --preset android-x86_64 -B "$build" \
        && cmake --build "$build" -j"$(build_jobs)" --target shelfd \
        && x86_64-linux-gnu-strip --strip-all -o "$TMP/libshelfd.so" "$build/shelfd"; } >"$TMP/build-android.log" 2>&1 \
        || { cat "$TMP/build-android.log" >&2; die "the Android x86_64 build failed"; }
    SHELFD_ANDROID="$TMP/libshelfd.so"
}

# ------------------------------------------------------------- servers ----

NEXT_PORT=${BENCH_PORT_BASE:-39380}
take_port() {
    TAKEN_PORT=$(free_port "$NEXT_PORT")
    NEXT_PORT=$((TAKEN_PORT + 1))
}

write_nginx_conf() {
    local dir=$1 port=$2
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    types { text/html html; image/png png; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout ${KA_SECONDS}s;
    keepalive_requests 1000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $PLAIN;
    }
}
EOF
}

# start_server NAME TAG [TRACE_FILE]: starts the server NAME on a free port
# (its files under $TMP/TAG), under strace writing TRACE_FILE when given.
# Sets PORT[TAG], PID[TAG] (strace's, when traced) and PREFIX[TAG].
start_server() {
    local name=$1 tag=$2 trace=${3:-} log="$TMP/logs/$2.log"
    local -a tracer=()
    [ -n "$trace" ] && tracer=(strace -f -qq -ttt -e trace=clone,clone3,fork,vfork,accept,accept4 -o "$trace")
    take_port; PORT[$tag]=$TAKEN_PORT
    local port=$TAKEN_PORT keep=0 binary=$SHELFD
    [[ $name == *+ka ]] && keep=$KA_SECONDS
    [[ $name == shelfd-android* ]] && binary=$SHELFD_ANDROID
    case "$name" in
    shelfd*)
        SHELFD_PASSWORD=$PASSWORD SHELFD_PORT=$port SHELFD_ARCHIVE_ENTRIES=1 SHELFD_KEEP_ALIVE_SECONDS=$keep \
            "${tracer[@]}" "$binary" "$DATA" </dev/null >"$log" 2>&1 &
        ;;
    nginx+ka)
        write_nginx_conf "$TMP/$tag" "$port"
        "${tracer[@]}" "$NGINX" -p "$TMP/$tag/" -e "$TMP/$tag/error.log" -c "$TMP/$tag/nginx.conf" \
            </dev/null >"$log" 2>&1 &
        ;;
    *) die "no way to start a server named $name" ;;
    esac
    PID[$tag]=$!
    local i
    for i in $(seq 100); do
        port_in_use "$port" && break
        kill -0 "${PID[$tag]}" 2>/dev/null || break
        sleep 0.1
    done
    if ! port_in_use "$port"; then
        cat "$log" "$TMP/$tag/error.log" >&2 2>/dev/null || true
        die "$name did not start"
    fi
    PREFIX[$tag]=""
    if [[ $name == shelfd* ]]; then
        local insert
        insert=$(curl -s -m 5 -H 'Connection: close' "http://127.0.0.1:$port/_LOGIN_/$PASSWORD" || true)
        [[ "$insert" =~ ^[0-9A-Fa-f]{16}$ ]] || die "$name: the login answered '$insert'"
        PREFIX[$tag]="/$insert"
    fi
}

# The traced server: strace's child. It is stopped by its own PID; strace
# ends once it has.
stop_traced() {
    [ -n "$TRACER_PID" ] || return 0
    local i
    [ -n "$TRACED_PID" ] && stop_process "$TRACED_PID"
    for i in $(seq 50); do
        kill -0 "$TRACER_PID" 2>/dev/null || break
        sleep 0.1
    done
    stop_process "$TRACER_PID"
    wait "$TRACER_PID" 2>/dev/null || true
    TRACER_PID=""
    TRACED_PID=""
}

page_of() { [ "$1" = deflated ] && echo strip-deflated.html || echo strip.html; }
archive_of() { [ "$1" = deflated ] && echo comic-deflated.cbz || echo comic.cbz; }
page_url() { printf 'http://127.0.0.1:%s%s/%s' "${PORT[$1]}" "${PREFIX[$1]}" "$(page_of "$2")"; }

# Cases a server serves: nginx has the plain files only.
cases_of() {
    if [[ $1 == nginx* ]]; then echo stored; else echo "${CASES[@]}"; fi
}

# check TAG CASE: the page answers, and the first and last thumbnails come
# back as the same bytes as the plain files (decoded from gzip when deflated).
check_server() {
    local tag=$1 case=$2 status n name got="$TMP/check.png"
    status=$(curl -s -m 10 -o /dev/null -w '%{http_code}' "$(page_url "$tag" "$case")" || true)
    [ "$status" = 200 ] || die "$tag: the page of the $case case answered ${status:-nothing}"
    for n in 1 "$IMAGES"; do
        name=$(printf 'page-%03d.png' "$n")
        rm -f "$got"
        curl -s -m 10 --compressed -o "$got" \
            "http://127.0.0.1:${PORT[$tag]}${PREFIX[$tag]}/$(archive_of "$case")/$name" || true
        cmp -s "$got" "$PLAIN/comic.cbz/$name" || die "$tag: $name of the $case case differs from its file"
    done
}

# ---------------------------------------------------------------- main ----

"$ROOT/scripts/install-deps.sh" bench >&2 || die "installing the benchmark's tools failed"
[ -x "$CHROMIUM" ] || die "Chromium ($CHROMIUM) is missing"
raise_bench_priority
TMP=$(mktemp -d "${TMPDIR:-/tmp}/shelfd-browser-strip.XXXXXX")
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$TMP"    # nginx's worker runs as an unprivileged user
mkdir -p "$TMP/logs" "$TMP/traces"
STARTED=$SECONDS

build_shelfd

# The pages and archives exist before any server starts: shelfd ends when
# an entry of its folder goes away, so nothing in it changes until all
# stopped.
DATA="$TMP/data"
PLAIN="$TMP/plain"
mkdir -p "$DATA" "$PLAIN"
IMAGES_ABOUT=$(python3 "$HERE/make_strip.py" "$IMAGES" "$DATA" "$PLAIN") || die "making the pages failed"
chmod -R a+rX "$DATA" "$PLAIN"
say "$IMAGES_ABOUT"

say "starting servers"
TARGETS=()
for name in "${SERVERS[@]}"; do
    start_server "$name" "$name"
    for case in $(cases_of "$name"); do
        check_server "$name" "$case"
        TARGETS+=("$name/$case=$(page_url "$name" "$case")")
    done
done

# A page load takes a few seconds at most; 60 s is node's own limit per load.
LOADS=$(( ${#TARGETS[@]} * (ROUNDS + 1) ))
TIMES="$TMP/times.tsv"
: >"$TIMES"
say "timing ${#TARGETS[@]} pages, $ROUNDS rounds"
timeout -k 5 $((LOADS * 65 + 60)) node "$HERE/browser_strip.js" time "$ROUNDS" "$TIMES" "${TARGETS[@]}" \
    || die "the timed page loads failed"
LOAD_AFTER_TIMING=$(cut -d' ' -f1-3 /proc/loadavg)

# The timed servers are stopped before the counting pass.
for name in "${SERVERS[@]}"; do stop_process "${PID[$name]}"; unset "PID[$name]"; done

say "counting forks and connections (under strace, untimed)"
COUNTS="$TMP/counts.tsv"
: >"$COUNTS"
for name in "${SERVERS[@]}"; do
    tag="$name-traced"
    trace="$TMP/traces/$name.txt"
    start_server "$name" "$tag" "$trace"
    TRACER_PID=${PID[$tag]}
    TRACED_PID=$(cat /proc/"$TRACER_PID"/task/*/children 2>/dev/null | awk '{print $1}')
    unset "PID[$tag]"
    for case in $(cases_of "$name"); do
        out="$TMP/traces/$name-$case.json"
        timeout -k 5 120 node "$HERE/browser_strip.js" count "$out" "$name/$case=$(page_url "$tag" "$case")" \
            || die "the counted page load of $name/$case failed"
        # Let the last children end before the next load.
        sleep 0.5
        printf '%s\t%s\t%s\n' "$name/$case" "$trace" "$out" >>"$COUNTS"
    done
    stop_traced
done

ELAPSED=$((SECONDS - STARTED))
REPORT="$TMP/report.md"
{
    echo "# A page of $IMAGES thumbnails from one comic book archive, in headless Chromium ($(date -u +%Y-%m-%d))"
    echo
    echo "- shelfd $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || echo ' (with local changes)'), Release, static glibc (bench/.build)$([ "$ANDROID" = 1 ] && echo "; shelfd-android: the Android x86_64 binary (static-pie, musl), run natively")"
    echo "- $("$CHROMIUM" --version 2>/dev/null | head -1) (headless, driven by playwright-core $(node -p "require('$ROOT/tests/clients/browser/node_modules/playwright-core/package.json').version" 2>/dev/null)); $("$NGINX" -v 2>&1 | sed 's/.*: //'), one worker, keepalive_timeout ${KA_SECONDS}s, sendfile on"
    echo "- machine: $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
    echo "- page: $IMAGES_ABOUT; <img src=\"comic.cbz/page-001.png\">... in one HTML file of the data directory, opened as http://127.0.0.1:PORT/PREFIX/strip.html (same origin); stored = stored entries, deflated = deflated entries (answered as gzip members); nginx serves the same page and the thumbnails as plain files in a folder comic.cbz/"
    echo "- shelfd: SHELFD_ARCHIVE_ENTRIES=1; +ka: SHELFD_KEEP_ALIVE_SECONDS=$KA_SECONDS, else every answer closes its connection"
    echo "- time: from the navigation's start until every image has loaded and decoded (performance.now() when every img.decode() has settled), every load in a fresh browser context with the cache disabled; $ROUNDS rounds, the pages interleaved and their order rotated every round, after one untimed load of each; median and min-max over the rounds; × shelfd: the median of the ratios to shelfd (no keep-alive, same case) in the same round"
    echo "- forks and connections: one more load of each page, untimed, with the server under strace -f (clone/fork and accept calls between the load's start and the close of its browser context); browser: distinct connection ids of the answers (DevTools protocol)"
    echo "- run at nice $NICE; load average (1 min) at the start of each round: $(awk -F'\t' '$2 == "#load" {printf "%s ", $3}' "$TIMES")(after the timed rounds: $LOAD_AFTER_TIMING); the run took $((ELAPSED / 60)) min $((ELAPSED % 60)) s"
    echo
} >"$REPORT"
python3 - "$TIMES" "$COUNTS" >>"$REPORT" <<'EOF'
import json, re, statistics, sys

times, counts = sys.argv[1], sys.argv[2]
by_label, by_round = {}, {}
for line in open(times):
    round_, label, value = line.rstrip('\n').split('\t')
    if label == '#load':
        continue
    by_label.setdefault(label, []).append(float(value))
    by_round.setdefault(round_, {})[label] = float(value)

CALL = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(\w+)\(')
RESUMED = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+<\.\.\. (\w+) resumed>')
RESULT = re.compile(r'= (-?\d+)(?: \S+.*)?$')

def calls(trace):
    """(name, start time, result) of every traced call; a call cut by
    another process's line is joined with its resumption."""
    pending = {}
    for line in open(trace):
        line = line.rstrip('\n')
        m = CALL.match(line)
        if m:
            pid, when, name = m.group(1), float(m.group(2)), m.group(3)
            if line.endswith('<unfinished ...>'):
                pending[(pid, name)] = when
                continue
            r = RESULT.search(line)
            yield name, when, int(r.group(1)) if r else None
            continue
        m = RESUMED.match(line)
        if m and (m.group(1), m.group(3)) in pending:
            when = pending.pop((m.group(1), m.group(3)))
            r = RESULT.search(line)
            yield m.group(3), when, int(r.group(1)) if r else None

counted = {}
for line in open(counts):
    label, trace, out = line.rstrip('\n').split('\t')
    seen = json.load(open(out))
    forks = accepts = 0
    for name, when, result in calls(trace):
        if not (seen['started'] <= when <= seen['ended']) or result is None or result < 0:
            continue
        if name in ('clone', 'clone3', 'fork', 'vfork'):
            forks += 1
        elif name in ('accept', 'accept4'):
            accepts += 1
    counted[label] = (forks, accepts, seen['connections'], seen['answers'])

def ratio(label):
    base = 'shelfd/' + label.split('/')[1]
    values = [r[label] / r[base] for r in by_round.values() if label in r and base in r]
    return statistics.median(values) if values else None

order = ['shelfd+ka', 'shelfd', 'shelfd-android+ka', 'shelfd-android', 'nginx+ka']
labels = sorted(by_label, key=lambda l: (l.split('/')[1] != 'stored', order.index(l.split('/')[0])))
print('| server | entries | page load, median ms | min-max ms | × shelfd | forks per page | connections accepted | connections (browser) |')
print('| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |')
for label in labels:
    server, case = label.split('/')
    values = by_label[label]
    forks, accepts, browser, answers = counted.get(label, ('?', '?', '?', '?'))
    r = ratio(label)
    print(f'| {server} | {"plain files" if server.startswith("nginx") else case} | {statistics.median(values):,.0f} | '
          f'{min(values):,.0f}-{max(values):,.0f} | {"" if r is None else f"{r:.2f}"} | {forks} | {accepts} | {browser} |')
EOF

mkdir -p "$HERE/results"
cp "$REPORT" "$HERE/results/latest-browser-thumbs.md"
[ "$MODE" = full ] && cp "$REPORT" "$HERE/results/$(date -u +%Y-%m-%d)-browser-thumbs.md"
[ -n "$OUT_EXTRA" ] && cp "$REPORT" "$OUT_EXTRA"
cat "$REPORT"
