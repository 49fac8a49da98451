#!/usr/bin/env bash
# Builds the Android binaries that the filter checks run, with
# scripts/build-android.sh, into OUTDIR (a folder of the build tree, so that
# the checks run what the sources build now, never an old dist/).
#
#   tests/android/build_binaries.sh OUTDIR
#
# Exit status 77 (skipped, with a one-line reason) when this tree has no
# build script or the machine cannot get its compilers; then OUTDIR holds no
# binary and the checks skip too. Non-zero when the build itself fails.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
outdir=${1:?usage: build_binaries.sh OUTDIR}
skip_status=77

# Whatever happens below, no binary of an earlier build is left to be checked.
rm -f "$outdir"/*/libshelfd.so

if [[ ! -x $root/scripts/build-android.sh ]]; then
    echo "android binaries: skipped: no scripts/build-android.sh in this tree"
    exit $skip_status
fi
if [[ $(uname -m) != x86_64 ]]; then
    echo "android binaries: skipped: scripts/build-android.sh builds on an x86_64 machine only"
    exit $skip_status
fi
if ! "$root/scripts/install-deps.sh" android-bin; then
    echo "android binaries: skipped: musl and the cross compilers cannot be installed here"
    exit $skip_status
fi
exec "$root/scripts/build-android.sh" "$outdir"
