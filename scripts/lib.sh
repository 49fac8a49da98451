# Helpers that several scripts share. Source it, don't run it:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"      (from scripts/)
#
# It defines functions only; it changes no shell option and no variable of
# the script that sources it, except where a function says so.

# The repository's root, found from this file's own place.
SHELFD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

# build_jobs: how many jobs a build runs at once: SHELFD_BUILD_JOBS when set
# (on a machine shared with other work), else one per processor.
build_jobs() {
    echo "${SHELFD_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

# raise_bench_priority: for a benchmark, raises the priority of this shell
# (and of all it starts) to BENCH_NICE (default -10) when it runs as root, so
# that other work on the machine disturbs the measurements less. Sets NICE to
# the niceness reached: 0 when nothing changed.
raise_bench_priority() {
    NICE=${BENCH_NICE:--10}
    if [ "$(id -u)" -eq 0 ] && [ "$NICE" != 0 ]; then
        renice -n "$NICE" -p $$ >/dev/null || NICE=0
    else
        NICE=0
    fi
}

# as_root COMMAND...: runs the command as root: directly when this shell is
# root, else through sudo; fails with a message when neither can be done.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "need root (or sudo) for: $*" >&2
        return 1
    fi
}

# drop_foreign_cache BUILD_DIR: a CMake cache written for another source
# tree (a copied or moved build directory, another worktree) makes cmake
# refuse to configure; such a directory is started afresh.
drop_foreign_cache() {
    local dir=$1 home
    [ -f "$dir/CMakeCache.txt" ] || return 0
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
    if [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$SHELFD_ROOT" ]; then
        echo "$(basename "$dir") was configured for another tree; configuring it afresh" >&2
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
}

# port_in_use PORT: true when something accepts connections on 127.0.0.1:PORT.
port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# free_port [FIRST]: prints a loopback port that nobody listens on, trying
# FIRST and upwards, or random ones in 20000-59999 without FIRST. Another
# process may still take it before it is bound: start_on_free_port retries.
free_port() {
    local port=${1:-$((20000 + RANDOM % 40000))}
    while port_in_use "$port"; do
        if [ $# -gt 0 ]; then port=$((port + 1)); else port=$((20000 + RANDOM % 40000)); fi
    done
    echo "$port"
}

# start_on_free_port LOG COMMAND...: starts COMMAND in the background with
# SHELFD_PORT set to a free port, its output into LOG, and waits until it
# listens. A server that ends before listening (someone took the port
# meanwhile) is started again on another port, up to 5 times. Sets
# SERVER_PID and SERVER_PORT; returns 1 when no start succeeded (SERVER_PID
# is then empty and LOG holds the last output).
start_on_free_port() {
    local log=$1 try i
    shift
    SERVER_PID=
    SERVER_PORT=
    for try in 1 2 3 4 5; do
        SERVER_PORT=$(free_port)
        SHELFD_PORT=$SERVER_PORT "$@" </dev/null >"$log" 2>&1 &
        SERVER_PID=$!
        for i in $(seq 100); do
            if port_in_use "$SERVER_PORT"; then
                # Someone else's server may hold the port while ours ends unbound.
                sleep 0.2
                kill -0 "$SERVER_PID" 2>/dev/null && return 0
                break
            fi
            kill -0 "$SERVER_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        SERVER_PID=
    done
    return 1
}

# stop_process PID: SIGTERM, then SIGKILL after 5 s; waits for it.
stop_process() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
