#!/usr/bin/env bash
# Builds shelfd and runs it on a data directory (the demo library when none is
# given), with a freshly generated password. Usage: scripts/run.sh [DATA_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data_dir=${1:-$root/examples/library}

. "$root/scripts/lib.sh"

"$root/scripts/install-deps.sh" build
drop_foreign_cache "$root/build"
cmake -S "$root" -B "$root/build" >/dev/null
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
