#!/usr/bin/env bash
# Builds shelfd (the preset release of CMakePresets.json, in build/) and runs
# it on a data directory (the demo library when none is given), with a
# freshly generated password. Installs nothing unless asked: with
# --install-deps (or SHELFD_INSTALL_DEPS=1) it first installs the compiler
# and CMake when they are missing (scripts/install-deps.sh build).
# Usage: scripts/run.sh [--install-deps] [DATA_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
install=${SHELFD_INSTALL_DEPS:-0}
if [ "${1:-}" = --install-deps ]; then
    install=1
    shift
fi
data_dir=${1:-$root/examples/library}

. "$root/scripts/lib.sh"

if [ "$install" = 1 ]; then
    "$root/scripts/install-deps.sh" build
elif ! command -v cmake >/dev/null 2>&1 || ! command -v c++ >/dev/null 2>&1; then
    echo "run.sh: no cmake or C++ compiler here; scripts/run.sh --install-deps installs them" >&2
    exit 1
fi
drop_foreign_cache "$root/build"
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build" -j"$(build_jobs)" --target shelfd >/dev/null

if [ -z "${SHELFD_PASSWORD:-}" ]; then
    SHELFD_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
fi
export SHELFD_PASSWORD
port=${SHELFD_PORT:-28317}

echo "shelfd serving $data_dir on 127.0.0.1:$port"
echo "password: $SHELFD_PASSWORD"
echo "log in:   curl http://127.0.0.1:$port/_LOGIN_/$SHELFD_PASSWORD"
echo "then:     curl -O http://127.0.0.1:$port/<prefix>/book.epub"
if [ "${SHELFD_CATALOG:-}" = 1 ]; then
    echo "catalog:  curl http://127.0.0.1:$port/<prefix>/?opds"
    echo "          (the same as OPDS 2.0 JSON: ?opds2 in place of ?opds)"
    echo "a cover:  curl -O http://127.0.0.1:$port/<prefix>/comic.cbz/p1.png"
    echo "a page:   curl -o page.png 'http://127.0.0.1:$port/<prefix>/comic.cbz?opds-page=2'"
fi
exec "$root/build/shelfd" "$data_dir"
