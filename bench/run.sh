#!/usr/bin/env bash
# Benchmark of shelfd against nginx (one worker, and one worker per core),
# lighttpd, busybox httpd and the ceilings written for the benchmark
# (ceiling.c, built with and without fork, and as the Android binaries are),
# all serving the same temporary folder on their own loopback ports. Every
# request on a new connection; and, in the keep-alive workloads (ka_*),
# shelfd with SHELFD_KEEP_ALIVE_SECONDS, nginx and lighttpd with keep-alive
# on, each a second instance of its own (NAME+ka), recorded under NAME.
#
#   bench/run.sh            full run (about 20-25 minutes)
#   bench/run.sh --quick    short run (about 2-3 minutes)
#
# Options:
#   --quick          3 short rounds, 256 MiB large file
#   --rounds N       number of rounds (default 5 full, 3 quick)
#   --duration S     seconds per timed run (default 4 full, 1 quick)
#   --keep           keep the temporary folder (configs, logs, raw outputs)
#   --out FILE       also write the full table to FILE
#   --variant NAME=BINARY
#                    also run another shelfd binary as server shelfd-NAME,
#                    interleaved with the others (say, the build before a
#                    change); may be given more than once
#   --servers LIST   run only these of the usual servers (comma-separated,
#                    e.g. shelfd,nginx-1w,ceil-fork), for quick comparisons
#
# Writes into bench/results/: latest.md (the conditions of the run and the
# full table), latest-summary.md (one row per workload), latest-chart.svg
# (ratios to nginx with one worker, shelfd highlighted) and latest.tsv (the
# raw measurements; bench/report.py makes the other three from it); a full
# run also writes the same four as DATE-full*.
#
# Environment: BENCH_PORT_BASE (first port tried, default 39180),
# BENCH_NICE (priority of the run and all it starts when run as root,
# default -10, so that other work on the machine disturbs it less; 0 keeps
# the normal priority).
#
# Installs what is missing (Debian packages), builds shelfd (Release) into
# bench/.build, checks every server's answers (status and body) before
# timing it, runs the servers interleaved for every round, and prints the
# tables (bench/report.py): median and min-max over the rounds, and each
# server's ratio to nginx with one worker and with one worker per core, both
# taken from the same round (median of the per-round ratios).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
. "$ROOT/scripts/lib.sh"

MODE=full
ROUNDS=""
DURATION=""
KEEP=0
OUT_EXTRA=""
VARIANTS=()
ONLY_SERVERS=""
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) MODE=quick ;;
    --rounds) ROUNDS=$2; shift ;;
    --duration) DURATION=$2; shift ;;
    --keep) KEEP=1 ;;
    --out) OUT_EXTRA=$2; shift ;;
    --variant) VARIANTS+=("$2"); shift ;;
    --servers) ONLY_SERVERS=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

if [ "$MODE" = quick ]; then
    : "${ROUNDS:=3}" "${DURATION:=1}"
    LARGE_MIB=256
    LARGE_DURATION=$DURATION     # seconds per large-file run
    SYSCALL_REQUESTS=50
    SEND_SAMPLE_SECONDS=1.5
else
    : "${ROUNDS:=5}" "${DURATION:=4}"
    LARGE_MIB=1024
    LARGE_DURATION=$((DURATION + 2))
    SYSCALL_REQUESTS=300
    SEND_SAMPLE_SECONDS=4
fi
LARGE_BYTES=$((LARGE_MIB * 1024 * 1024))
RANGE_SPAN=65536
CORES=$(nproc)
PASSWORD=secret
# Upper bound of any single client command (seconds), so that nothing hangs.
CLIENT_LIMIT=$((LARGE_DURATION + 60))

say() { printf '%s\n' "$*" >&2; }
die() { say "run.sh: $*"; exit 1; }

# ---------------------------------------------------------------- tools ----

# The peers, wrk, strace and a static C library for the ceilings.
install_missing() {
    "$ROOT/scripts/install-deps.sh" bench >&2 || die "installing the benchmark's tools failed"
}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

build_shelfd() {
    local build="$HERE/.build"
    say "building shelfd (Release) in bench/.build"
    if ! { cmake -S "$ROOT" --preset linux-x86_64 -B "$build" \
             && cmake --build "$build" -j"$(build_jobs)"; } >"$TMP/build.log" 2>&1; then
        cat "$TMP/build.log" >&2
        die "shelfd build failed"
    fi
    SHELFD="$build/shelfd"
    gcc -static -O2 -DCEILING_FORK=1 -o "$TMP/ceiling_fork" "$HERE/ceiling.c" || die "ceiling_fork build failed"
    gcc -static -O2 -DCEILING_FORK=0 -o "$TMP/ceiling_nofork" "$HERE/ceiling.c" || die "ceiling_nofork build failed"
    gcc -static -O2 -DCEILING_FORK=1 -DCEILING_LINGER=1 -o "$TMP/ceiling_linger" "$HERE/ceiling.c" ||
        die "ceiling_linger build failed"
    build_musl_ceiling ceiling_fork_musl -DCEILING_LINGER=0 || die "ceiling_fork_musl build failed"
    build_musl_ceiling ceiling_linger_musl -DCEILING_LINGER=1 || die "ceiling_linger_musl build failed"
    gcc -O2 -pthread -o "$TMP/fetch" "$HERE/fetch.c" || die "fetch build failed"
}

# The fork ceiling built as the Android binaries are (cmake/toolchains/
# android-musl.cmake): a static-pie program on musl, the ceiling of the
# Android x86_64 binary.
build_musl_ceiling() {
    local out=$1 linger=$2 inc=/usr/include/x86_64-linux-musl lib=/usr/lib/x86_64-linux-musl
    [ -f "$lib/rcrt1.o" ] || { say "musl is missing (scripts/install-deps.sh android-bin)"; return 1; }
    gcc -O2 -fPIE -nostdinc -isystem "$inc" -isystem "$(gcc -print-file-name=include)" -DCEILING_FORK=1 "$linger" \
        -c "$HERE/ceiling.c" -o "$TMP/$out.o" &&
    gcc -static -Wl,-pie,--no-dynamic-linker,-z,text -nostdlib "$lib/rcrt1.o" "$lib/crti.o" \
        "$(gcc -print-file-name=crtbeginS.o)" "$TMP/$out.o" -o "$TMP/$out" \
        "$lib/libc.a" "$(gcc -print-libgcc-file-name)" "$lib/libc.a" "$(gcc -print-file-name=crtendS.o)" "$lib/crtn.o"
}

# ------------------------------------------------------------ processes ----

declare -A PORT PID PREFIX
SERVERS=(shelfd nginx-1w nginx-pc lighttpd busybox ceil-fork ceil-fork-musl ceil-linger ceil-linger-musl ceil-nofork)
if [ -n "$ONLY_SERVERS" ]; then
    IFS=, read -r -a SERVERS <<<"$ONLY_SERVERS"
fi
declare -A VARIANT_BINARY   # shelfd-NAME -> its binary
for variant in "${VARIANTS[@]}"; do
    [[ $variant == ?*=?* ]] || die "--variant wants NAME=BINARY, not '$variant'"
    binary=$(readlink -f "${variant#*=}")
    [ -x "$binary" ] || die "--variant: ${variant#*=} is not an executable"
    VARIANT_BINARY[shelfd-${variant%%=*}]=$binary
    SERVERS+=("shelfd-${variant%%=*}")
done
# The servers that also run with keep-alive on, as NAME+ka.
KA_SERVERS=()
for name in "${SERVERS[@]}"; do
    case "$name" in shelfd|shelfd-*|nginx-1w|nginx-pc|lighttpd) KA_SERVERS+=("$name+ka") ;; esac
done
KA_SECONDS=5
HELPER_PIDS=()
ROUND_LOADS=()

cleanup() {
    local name pid
    set +e
    for pid in "${HELPER_PIDS[@]}"; do stop_process "$pid"; done
    for name in "${SERVERS[@]}" "${KA_SERVERS[@]}"; do
        [ -n "${PID[$name]:-}" ] && stop_process "${PID[$name]}"
    done
    # The servers are stopped: only now may the data folder go away.
    if [ -n "${TMP:-}" ] && [ -d "$TMP" ]; then
        if [ $KEEP -eq 1 ]; then say "kept $TMP"; else rm -rf "$TMP"; fi
    fi
}

NEXT_PORT=${BENCH_PORT_BASE:-39180}
take_port() {
    TAKEN_PORT=$(free_port "$NEXT_PORT")
    NEXT_PORT=$((TAKEN_PORT + 1))
}

wait_until_listening() {
    local name=$1 i
    for i in $(seq 100); do
        port_in_use "${PORT[$name]}" && return 0
        kill -0 "${PID[$name]}" 2>/dev/null || break
        sleep 0.1
    done
    say "$name did not start; its log:"
    cat "$TMP/logs/$name.log" >&2 || true
    return 1
}

write_nginx_conf() {
    local name=$1 workers=$2 port=$3 dir="$TMP/$1" keepalive="keepalive_timeout 0;"
    [[ $name == *+ka ]] && keepalive="keepalive_timeout ${KA_SECONDS}s; keepalive_requests 1000;"
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $TMP/logs/$name.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    $keepalive
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $DATA;
    }
}
EOF
}

write_lighttpd_conf() {
    local port=$1 name=${2:-lighttpd} dir="$TMP/${2:-lighttpd}" requests=0
    [[ $name == *+ka ]] && requests=1000
    mkdir -p "$dir"
    cat >"$dir/lighttpd.conf" <<EOF
server.document-root = "$DATA"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$TMP/logs/$name.log"
server.max-keep-alive-requests = $requests
server.max-keep-alive-idle = $KA_SECONDS
mimetype.assign = ( "" => "application/octet-stream" )
EOF
}

start_server() {
    local name=$1 log="$TMP/logs/$1.log"
    take_port; PORT[$name]=$TAKEN_PORT
    local port=${PORT[$name]}
    PREFIX[$name]=""
    case "$name" in
    shelfd|shelfd-*|shelfd+ka)
        local keep=0
        [[ $name == *+ka ]] && keep=$KA_SECONDS
        SHELFD_PASSWORD=$PASSWORD SHELFD_PORT=$port SHELFD_KEEP_ALIVE_SECONDS=$keep \
            "$(binary_of "${name%+ka}")" "$DATA" </dev/null >"$log" 2>&1 &
        ;;
    nginx-1w|nginx-1w+ka)
        write_nginx_conf "$name" 1 "$port"
        "$NGINX" -p "$TMP/$name/" -e "$TMP/logs/$name.log" -c "$TMP/$name/nginx.conf" </dev/null >>"$log" 2>&1 &
        ;;
    nginx-pc|nginx-pc+ka)
        write_nginx_conf "$name" "$CORES" "$port"
        "$NGINX" -p "$TMP/$name/" -e "$TMP/logs/$name.log" -c "$TMP/$name/nginx.conf" </dev/null >>"$log" 2>&1 &
        ;;
    lighttpd|lighttpd+ka)
        write_lighttpd_conf "$port" "$name"
        "$LIGHTTPD" -D -f "$TMP/$name/lighttpd.conf" </dev/null >>"$log" 2>&1 &
        ;;
    busybox)
        : >"$TMP/busybox-httpd.conf"
        busybox httpd -f -p "127.0.0.1:$port" -h "$DATA" -c "$TMP/busybox-httpd.conf" </dev/null >"$log" 2>&1 &
        ;;
    ceil-fork)
        "$TMP/ceiling_fork" "$port" "$DATA/small.bin" </dev/null >"$log" 2>&1 &
        ;;
    ceil-nofork)
        "$TMP/ceiling_nofork" "$port" "$DATA/small.bin" </dev/null >"$log" 2>&1 &
        ;;
    ceil-fork-musl)
        "$TMP/ceiling_fork_musl" "$port" "$DATA/small.bin" </dev/null >"$log" 2>&1 &
        ;;
    ceil-linger)
        "$TMP/ceiling_linger" "$port" "$DATA/small.bin" </dev/null >"$log" 2>&1 &
        ;;
    ceil-linger-musl)
        "$TMP/ceiling_linger_musl" "$port" "$DATA/small.bin" </dev/null >"$log" 2>&1 &
        ;;
    *)
        say "no way to start a server named $name"
        return 1
        ;;
    esac
    PID[$name]=$!
    wait_until_listening "$name" || return 1
    if [[ $name == shelfd* ]]; then
        local insert
        insert=$(curl -s -m 5 -H 'Connection: close' "http://127.0.0.1:$port/_LOGIN_/$PASSWORD")
        [[ "$insert" =~ ^[0-9A-Fa-f]{16}$ ]] || { say "shelfd login answered '$insert'"; return 1; }
        PREFIX[$name]="/$insert"
    fi
}

url() { printf 'http://127.0.0.1:%s%s/%s' "${PORT[$1]}" "${PREFIX[$1]}" "$2"; }

# All processes of a server: its main process and every descendant.
process_tree() {
    local pid=$1 child
    [ -d "/proc/$pid" ] || return 0
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do process_tree "$child"; done
}

# ---------------------------------------------------------------- checks ----

declare -A CHECK   # CHECK[server/workload] = ok | failure text

# check NAME WORKLOAD FILE EXPECTED_STATUS EXPECTED_BODY [RANGE]
check_answer() {
    local name=$1 workload=$2 file=$3 want_status=$4 want_body=$5 range=${6:-}
    local -a extra=()
    [ -n "$range" ] && extra=(-H "Range: bytes=$range")
    local head="$TMP/check.head" status same
    rm -f "$head"
    same=0
    if curl -s -m "$CLIENT_LIMIT" -H 'Connection: close' "${extra[@]}" -D "$head" -o - "$(url "$name" "$file")" \
        | cmp -s - "$want_body"; then same=1; fi
    status=$(awk 'NR==1 {print $2}' "$head" 2>/dev/null || true)
    if [ "$status" = "$want_status" ] && [ $same -eq 1 ]; then
        CHECK[$name/$workload]=ok
    else
        CHECK[$name/$workload]="status ${status:-none} (want $want_status), body $([ $same -eq 1 ] && echo same || echo differs)"
        say "  CHECK FAILED: $name $workload: ${CHECK[$name/$workload]}"
    fi
}

run_checks() {
    local name range_start range_end
    range_start=$(( (LARGE_BYTES / 3) + 12345 ))
    range_end=$((range_start + RANGE_SPAN - 1))
    dd if="$DATA/large.bin" of="$TMP/range.expect" bs=$RANGE_SPAN skip="$range_start" count=1 \
        iflag=skip_bytes status=none
    for name in "${SERVERS[@]}" "${KA_SERVERS[@]}"; do
        [ -n "${PID[$name]:-}" ] || continue
        check_answer "$name" small small.bin 200 "$DATA/small.bin"
        case "$name" in
        ceil-*)
            # A ceiling answers its fixed 1 KiB to any request.
            check_answer "$name" ranges large.bin 200 "$DATA/small.bin" "$range_start-$range_end"
            ;;
        *)
            check_answer "$name" ebook ebook.bin 200 "$DATA/ebook.bin"
            check_answer "$name" large large.bin 200 "$DATA/large.bin"
            check_answer "$name" ranges large.bin 206 "$TMP/range.expect" "$range_start-$range_end"
            ;;
        esac
    done
}

checked() { [ "${CHECK[$1/$2]:-}" = ok ]; }

# ---------------------------------------------------------- measurements ----

record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }  # round metric server value

# wrk_run OUTFILE THREADS CONNECTIONS SECONDS URL SCRIPT [script arguments...]
wrk_run() {
    local out=$1 threads=$2 conns=$3 seconds=$4 target=$5 script=$6
    shift 6
    timeout -k 5 "$CLIENT_LIMIT" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 30s --latency \
        -H 'Connection: close' -s "$script" "$target" -- "$@" >"$out" 2>&1 || true
}

# wrk_kept_run OUTFILE THREADS CONNECTIONS SECONDS URL SCRIPT: as wrk_run,
# with the connections kept (wrk's default).
wrk_kept_run() {
    local out=$1 threads=$2 conns=$3 seconds=$4 target=$5 script=$6
    timeout -k 5 "$CLIENT_LIMIT" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 30s --latency \
        -s "$script" "$target" >"$out" 2>&1 || true
}

# fetch_run OUTFILE CONNECTIONS SECONDS NAME FILE: whole-file downloads with
# bench/fetch.c, whose 1 MiB reads keep the client from being the limit
# (wrk reads 8 KiB at a time and tops out near the rate of the servers).
fetch_run() {
    local out=$1 conns=$2 seconds=$3 name=$4 file=$5
    timeout -k 5 "$CLIENT_LIMIT" "$TMP/fetch" "${PORT[$name]}" "${PREFIX[$name]}/$file" "$conns" "$seconds" \
        ${6:+"$6"} >"$out" 2>&1 || true
}

# bench_field NAME FILE: a value of the BENCH line that the Lua scripts print
bench_field() { sed -n "s/^BENCH .*\b$1=\([0-9]*\).*/\1/p" "$2" | tail -1; }

# Errors other than the ones a close-per-request run is expected to show.
note_errors() {
    local out=$1 label=$2 requests errors
    requests=$(bench_field requests "$out")
    errors=$(( $(bench_field connect "$out") + $(bench_field read "$out") + $(bench_field write "$out") \
               + $(bench_field status "$out") + $(bench_field timeout "$out") ))
    if [ "${requests:-0}" -gt 0 ] && [ $((errors * 100)) -gt "$requests" ]; then
        say "  note: $label: $errors errors in $requests requests"
        printf '%s\t%s\t%s\n' "$label" "$errors" "$requests" >>"$TMP/errors.tsv"
    fi
}

note_fetch_errors() {
    local out=$1 label=$2 started errors
    started=$(bench_field started "$out"); errors=$(bench_field errors "$out")
    if [ "${errors:-0}" -gt 0 ]; then
        say "  note: $label: $errors errors in $started requests"
        printf '%s\t%s\t%s\n' "$label" "$errors" "$started" >>"$TMP/errors.tsv"
    fi
}

threads_for() { local c=$1; [ "$c" -lt 4 ] && echo "$c" || echo 4; }

measure_small() {
    local round=$1 name=$2 conns=$3 out="$TMP/raw/r$1-small-c$3-$2.txt"
    wrk_run "$out" "$(threads_for "$conns")" "$conns" "$DURATION" "$(url "$name" small.bin)" "$HERE/report.lua"
    local requests duration p99
    requests=$(bench_field requests "$out"); duration=$(bench_field duration_us "$out")
    p99=$(bench_field p99_us "$out")
    [ -n "$requests" ] || { say "  no result: $out"; return 0; }
    note_errors "$out" "r$round small c$conns $name"
    record "$round" "small_c${conns}_rps" "$name" "$(awk -v r="$requests" -v d="$duration" 'BEGIN{printf "%.1f", r*1e6/d}')"
    record "$round" "small_c${conns}_p99" "$name" "$(awk -v p="$p99" 'BEGIN{printf "%.3f", p/1000}')"
}

measure_ebook() {
    local round=$1 name=$2 out="$TMP/raw/r$1-ebook-$2.txt"
    fetch_run "$out" 8 "$DURATION" "$name" ebook.bin
    local requests duration
    requests=$(bench_field requests "$out"); duration=$(bench_field duration_us "$out")
    [ -n "$requests" ] || { say "  no result: $out"; return 0; }
    note_fetch_errors "$out" "r$round ebook $name"
    record "$round" ebook_c8_rps "$name" "$(awk -v r="$requests" -v d="$duration" 'BEGIN{printf "%.1f", r*1e6/d}')"
}

measure_large() {
    local round=$1 name=$2 conns=$3 out="$TMP/raw/r$1-large-c$3-$2.txt"
    fetch_run "$out" "$conns" "$LARGE_DURATION" "$name" large.bin
    local bytes duration
    bytes=$(bench_field bytes "$out"); duration=$(bench_field duration_us "$out")
    [ -n "$bytes" ] || { say "  no result: $out"; return 0; }
    note_fetch_errors "$out" "r$round large c$conns $name"
    record "$round" "large_c${conns}_MBps" "$name" "$(awk -v b="$bytes" -v d="$duration" 'BEGIN{printf "%.1f", b/d}')"
}

measure_ranges() {
    local round=$1 name=$2 out="$TMP/raw/r$1-ranges-$2.txt"
    wrk_run "$out" 4 16 "$DURATION" "$(url "$name" large.bin)" "$HERE/ranges.lua" "$LARGE_BYTES"
    local requests duration
    requests=$(bench_field requests "$out"); duration=$(bench_field duration_us "$out")
    [ -n "$requests" ] || { say "  no result: $out"; return 0; }
    note_errors "$out" "r$round ranges $name"
    record "$round" ranges_c16_rps "$name" "$(awk -v r="$requests" -v d="$duration" 'BEGIN{printf "%.1f", r*1e6/d}')"
}

# Keep-alive workloads: NAME+ka measured, recorded under NAME.
measure_ka_small() {
    local round=$1 ka=$2 conns=$3 name=${2%+ka} out="$TMP/raw/r$1-ka-small-c$3-$2.txt"
    wrk_kept_run "$out" "$(threads_for "$conns")" "$conns" "$DURATION" "$(url "$ka" small.bin)" "$HERE/report.lua"
    local requests duration
    requests=$(bench_field requests "$out"); duration=$(bench_field duration_us "$out")
    [ -n "$requests" ] || { say "  no result: $out"; return 0; }
    note_errors "$out" "r$round ka small c$conns $ka"
    record "$round" "ka_small_c${conns}_rps" "$name" "$(awk -v r="$requests" -v d="$duration" 'BEGIN{printf "%.1f", r*1e6/d}')"
}

measure_ka_ebook() {
    local round=$1 ka=$2 name=${2%+ka} out="$TMP/raw/r$1-ka-ebook-$2.txt"
    fetch_run "$out" 8 "$DURATION" "$ka" ebook.bin keep
    local requests duration
    requests=$(bench_field requests "$out"); duration=$(bench_field duration_us "$out")
    [ -n "$requests" ] || { say "  no result: $out"; return 0; }
    note_fetch_errors "$out" "r$round ka ebook $ka"
    record "$round" ka_ebook_c8_rps "$name" "$(awk -v r="$requests" -v d="$duration" 'BEGIN{printf "%.1f", r*1e6/d}')"
}

# Servers in a different order every round, so that no server always runs
# right after the same other one.
rotated() {
    local shift=$1; shift
    local -a list=("$@")
    local n=${#list[@]} i
    for ((i = 0; i < n; i++)); do echo "${list[$(((i + shift) % n))]}"; done
}

run_round() {
    local round=$1 name conns
    local -a order
    mapfile -t order < <(rotated "$((round - 1))" "${SERVERS[@]}")
    say "round $round/$ROUNDS: ${order[*]}"
    ROUND_LOADS+=("$(cut -d' ' -f1 /proc/loadavg)")
    for conns in 1 16 64; do
        for name in "${order[@]}"; do
            checked "$name" small && measure_small "$round" "$name" "$conns"
        done
    done
    for name in "${order[@]}"; do checked "$name" ebook && measure_ebook "$round" "$name"; done
    for conns in 1 4; do
        for name in "${order[@]}"; do checked "$name" large && measure_large "$round" "$name" "$conns"; done
    done
    for name in "${order[@]}"; do checked "$name" ranges && measure_ranges "$round" "$name"; done
    local -a ka_order
    mapfile -t ka_order < <(rotated "$((round - 1))" "${KA_SERVERS[@]}")
    for conns in 1 16; do
        for name in "${ka_order[@]}"; do
            checked "$name" small && measure_ka_small "$round" "$name" "$conns"
        done
    done
    for name in "${ka_order[@]}"; do checked "$name" ebook && measure_ka_ebook "$round" "$name"; done
    return 0
}

# ------------------------------------------------------------- footprint ----

kib_field() { awk -v k="$1:" '$1 == k {print $2}' "$2" 2>/dev/null || true; }

# Idle memory of all the server's processes: RSS and PSS in KiB.
measure_idle() {
    local name=$1 pid rss=0 pss=0 value
    for pid in $(process_tree "${PID[$name]}"); do
        value=$(kib_field VmRSS "/proc/$pid/status"); rss=$((rss + ${value:-0}))
        value=$(kib_field Pss "/proc/$pid/smaps_rollup"); pss=$((pss + ${value:-0}))
    done
    record 0 idle_rss_kib "$name" "$rss"
    record 0 idle_pss_kib "$name" "$pss"
}

# While one slowed download of the large file runs, samples the process that
# sends it (the per-connection child, or the worker, or the only process):
# its peak RSS (VmHWM) and its peak private memory (Private_Clean +
# Private_Dirty: the pages it does not share with any other process).
measure_sending() {
    local name=$1 main=${PID[$name]} client pid hwm private best_hwm=0 best_private=0 end
    curl -s -m "$SEND_SAMPLE_SECONDS" --limit-rate 50M -H 'Connection: close' -o /dev/null \
        "$(url "$name" large.bin)" &
    client=$!
    HELPER_PIDS+=("$client")
    end=$((SECONDS + ${SEND_SAMPLE_SECONDS%.*} + 2))
    sleep 0.3
    while kill -0 "$client" 2>/dev/null && [ $SECONDS -lt $end ]; do
        for pid in $(process_tree "$main"); do
            # A server with helper processes sends from a child; one without
            # (lighttpd) sends from its main process.
            if [ "$pid" = "$main" ] && [ -n "$(cat /proc/"$main"/task/*/children 2>/dev/null)" ]; then continue; fi
            hwm=$(kib_field VmHWM "/proc/$pid/status")
            private=$(awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {s += $2} END {print s + 0}' \
                "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
            [ "${hwm:-0}" -gt $best_hwm ] && best_hwm=${hwm:-0}
            [ "${private:-0}" -gt $best_private ] && best_private=${private:-0}
        done
        sleep 0.1
    done
    wait "$client" 2>/dev/null || true
    record 0 send_hwm_kib "$name" "$best_hwm"
    record 0 send_private_kib "$name" "$best_private"
}

binary_of() {
    case "$1" in
    shelfd) echo "$SHELFD" ;;
    shelfd-*) echo "${VARIANT_BINARY[$1]}" ;;
    nginx-*) readlink -f "$NGINX" ;;
    lighttpd) readlink -f "$LIGHTTPD" ;;
    busybox) readlink -f "$(command -v busybox)" ;;
    ceil-fork) echo "$TMP/ceiling_fork" ;;
    ceil-nofork) echo "$TMP/ceiling_nofork" ;;
    ceil-fork-musl) echo "$TMP/ceiling_fork_musl" ;;
    ceil-linger) echo "$TMP/ceiling_linger" ;;
    ceil-linger-musl) echo "$TMP/ceiling_linger_musl" ;;
    esac
}

measure_binary() {
    local name=$1 binary size libs=0 lib
    binary=$(binary_of "$name")
    size=$(stat -c %s "$binary")
    for lib in $(ldd "$binary" 2>/dev/null | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}'); do
        libs=$((libs + $(stat -L -c %s "$lib")))
    done
    record 0 binary_kib "$name" "$((size / 1024))"
    record 0 binary_libs_kib "$name" "$(((size + libs) / 1024))"
}

# System calls of all the server's processes (forked children included) per
# small request, over SYSCALL_REQUESTS sequential requests.
measure_syscalls() {
    local name=$1 out="$TMP/raw/strace-$1.txt" tracer i pid
    local -a attach=()
    for pid in $(process_tree "${PID[$name]}"); do attach+=(-p "$pid"); done
    strace -f -c -o "$out" "${attach[@]}" 2>"$TMP/raw/strace-$name.log" &
    tracer=$!
    HELPER_PIDS+=("$tracer")
    sleep 0.7
    for ((i = 0; i < SYSCALL_REQUESTS; i++)); do
        curl -s -m 10 -H 'Connection: close' -o /dev/null "$(url "$name" small.bin)" || true
    done
    sleep 0.5
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    local calls
    calls=$(awk '$NF == "total" {print $4}' "$out" 2>/dev/null || true)
    [ -n "$calls" ] && record 0 syscalls_per_req "$name" \
        "$(awk -v c="$calls" -v n="$SYSCALL_REQUESTS" 'BEGIN{printf "%.1f", c/n}')"
    return 0
}

# System calls of all the server's processes per small request on a kept
# connection: SYSCALL_REQUESTS requests by one curl, which keeps its
# connection (the accept, the fork and the child's start are spread over
# them; a connection carries up to 1,000 requests).
measure_ka_syscalls() {
    local ka=$1 name=${1%+ka} out="$TMP/raw/strace-$1.txt" tracer i pid
    local -a attach=()
    for pid in $(process_tree "${PID[$ka]}"); do attach+=(-p "$pid"); done
    : >"$TMP/urls.curl"
    for ((i = 0; i < SYSCALL_REQUESTS; i++)); do
        printf 'url = "%s"\noutput = "/dev/null"\n' "$(url "$ka" small.bin)" >>"$TMP/urls.curl"
    done
    strace -f -c -o "$out" "${attach[@]}" 2>"$TMP/raw/strace-$ka.log" &
    tracer=$!
    HELPER_PIDS+=("$tracer")
    sleep 0.7
    curl -s -m 60 -K "$TMP/urls.curl" || true
    sleep 0.5
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    local calls
    calls=$(awk '$NF == "total" {print $4}' "$out" 2>/dev/null || true)
    [ -n "$calls" ] && record 0 ka_syscalls_per_req "$name" \
        "$(awk -v c="$calls" -v n="$SYSCALL_REQUESTS" 'BEGIN{printf "%.1f", c/n}')"
    return 0
}

# ----------------------------------------------------------------- main ----

install_missing
raise_bench_priority
TMP=$(mktemp -d "${TMPDIR:-/tmp}/shelfd-bench.XXXXXX")
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$TMP"    # nginx workers run as an unprivileged user
mkdir -p "$TMP/logs" "$TMP/raw"
RESULTS="$TMP/results.tsv"
: >"$RESULTS"
: >"$TMP/errors.tsv"
STARTED=$SECONDS

build_shelfd

# The whole data folder exists before any server starts: shelfd ends when an
# entry of its folder goes away, so nothing in it changes until all stopped.
DATA="$TMP/data"
mkdir -p "$DATA"
head -c 1024 /dev/urandom >"$DATA/small.bin"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$DATA/ebook.bin"
say "writing the ${LARGE_MIB} MiB file"
head -c "$LARGE_BYTES" /dev/urandom >"$DATA/large.bin"
chmod 755 "$DATA"; chmod 644 "$DATA"/*

say "starting servers"
for name in "${SERVERS[@]}" "${KA_SERVERS[@]}"; do
    if ! start_server "$name"; then
        say "  $name left out"
        [ -n "${PID[$name]:-}" ] && stop_process "${PID[$name]}"
        unset "PID[$name]"
    fi
done
say "checking answers"
run_checks

for ((round = 1; round <= ROUNDS; round++)); do run_round "$round"; done

say "footprint"
for name in "${SERVERS[@]}"; do
    [ -n "${PID[$name]:-}" ] || continue
    measure_idle "$name"
    measure_binary "$name"
    case "$name" in ceil-*) ;; *) checked "$name" large && measure_sending "$name" ;; esac
    checked "$name" small && measure_syscalls "$name"
done
for name in "${KA_SERVERS[@]}"; do
    case "$name" in shelfd*) [ -n "${PID[$name]:-}" ] && checked "$name" small && measure_ka_syscalls "$name" ;; esac
done

ELAPSED=$((SECONDS - STARTED))
REPORT="$TMP/report.md"
{
    echo "# shelfd benchmark ($MODE run, $(date -u +%Y-%m-%d))"
    echo
    echo "- shelfd $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || echo ' (with local changes)'), $(file -b "$SHELFD" | grep -o 'static-pie linked\|statically linked\|dynamically linked' | head -1)"
    echo "- machine: $CORES cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), Linux $(uname -r), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
    echo "- competitors: $("$NGINX" -v 2>&1 | sed 's/.*: //'), $("$LIGHTTPD" -v 2>&1 | awk '{print $1}'), busybox $(busybox 2>&1 | head -1 | awk '{print $2}') httpd, wrk $(wrk -v 2>&1 | head -1 | awk '{print $2}')"
    echo "- nginx: sendfile on, tcp_nopush on, keepalive_timeout 0, access_log off; nginx-1w = 1 worker, nginx-pc = $CORES workers"
    echo "- keep-alive workloads (ka_*): a second instance of each server with keep-alive on (shelfd: SHELFD_KEEP_ALIVE_SECONDS=$KA_SECONDS; nginx: keepalive_timeout ${KA_SECONDS}s, 1,000 requests; lighttpd: 1,000 requests, ${KA_SECONDS} s idle), recorded under the server's name; wrk keeps its connections (small), bench/fetch.c keep (e-book)"
    echo "- ceilings (bench/ceiling.c, -static -O2): ceil-fork = accept + fork + child reads the head and writes a fixed 1 KiB answer (glibc); ceil-fork-musl = the same built as the Android binaries (static-pie, musl); ceil-linger, ceil-linger-musl = the same two closing as shelfd does (shut the sending side, read until the client's end); ceil-nofork = the same in one process"
    echo "- $ROUNDS rounds, servers interleaved (order rotated each round), every request on a new connection (Connection: close); files: small 1 KiB, e-book 3 MiB, large ${LARGE_MIB} MiB"
    echo "- small and ranges: wrk, ${DURATION} s per run (threads: 1 at c1, 4 otherwise), latency measured by wrk from the request's write; ranges: bench/ranges.lua, a random 64 KiB window of the large file per request"
    echo "- e-book and large: bench/fetch.c (1 MiB reads; wrk's 8 KiB reads capped every server near 1.1 GB/s per connection), ${DURATION} s per e-book run, ${LARGE_DURATION} s per large-file run; e-book counts answers read to their end, large counts all bytes received"
    echo "- footprint measured once, after the rounds: idle = after serving the rounds, no connection open; sending = one download of the large file slowed to 50 MB/s, sampled every 0.1 s; system calls counted with strace -f -c (children included) over $SYSCALL_REQUESTS sequential requests"
    echo "- run at nice $NICE (servers and clients alike); load average (1 min) at the start of each round: ${ROUND_LOADS[*]}; at the end: $(cut -d' ' -f1-3 /proc/loadavg); the run took $((ELAPSED / 60)) min $((ELAPSED % 60)) s"
    echo
} >"$TMP/about.md"
TITLE="shelfd benchmark, $MODE run $(date -u +%Y-%m-%d)"
python3 "$HERE/report.py" "$RESULTS" --errors "$TMP/errors.tsv" --table "$TMP/table.md" \
    --summary "$TMP/summary-table.md" --chart "$TMP/chart.svg" --title "$TITLE"
cat "$TMP/about.md" "$TMP/table.md" >"$REPORT"
{
    echo "# $TITLE: summary"
    echo
    echo "Medians over $ROUNDS interleaved rounds; ratios are medians of the per-round ratios."
    echo "The best peer is the best of nginx-1w, nginx-pc, lighttpd and busybox in that workload."
    echo "Full table and the run's conditions: the file of the same name without \`-summary\`."
    echo
    cat "$TMP/summary-table.md"
} >"$TMP/summary.md"

# Beside the full table: the summary, the chart and the raw measurements
# (from which bench/report.py makes all three again).
save_results() {
    local stem=$1
    cp "$REPORT" "$stem.md"
    cp "$TMP/summary.md" "$stem-summary.md"
    cp "$TMP/chart.svg" "$stem-chart.svg"
    cp "$RESULTS" "$stem.tsv"
}
mkdir -p "$HERE/results"
save_results "$HERE/results/latest"
[ "$MODE" = full ] && save_results "$HERE/results/$(date -u +%Y-%m-%d)-full"
[ -n "$OUT_EXTRA" ] && cp "$REPORT" "$OUT_EXTRA"
cat "$REPORT"
echo
cat "$TMP/summary.md"
