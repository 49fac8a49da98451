#!/usr/bin/env bash
# Installs what is missing, builds shelfd and its tests, and runs every test
# (unit, end-to-end, real clients, demo library, fuzz smoke runs, the
# sanitizer build). Ends with ctest's summary; exits non-zero on a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

. "$root/scripts/lib.sh"

# Everything that any test needs (the real clients, the cross compilers and
# qemu, clang for the fuzz targets, musl for the Android binaries, the JDK and
# JUnit) is installed here, before ctest starts.
"$root/scripts/install-deps.sh" build test cross fuzz android android-bin java
drop_foreign_cache "$root/build"
cmake -S "$root" --preset test >/dev/null
cmake --build "$root/build" -j"$(build_jobs)" >/dev/null
cd "$root/build"
# install-deps.sh installed every client: a missing one is a failure here.
export SHELFD_CLIENTS_REQUIRED=1
exec ctest --output-on-failure -j"${SHELFD_TEST_JOBS:-4}" "$@"
