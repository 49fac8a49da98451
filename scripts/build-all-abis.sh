#!/usr/bin/env bash
# Builds the static glibc shelfd binaries for Linux on the three machines and
# puts stripped copies into OUTDIR (default: dist/linux in the source tree).
# They are for Linux only: glibc's start-up makes a system call that Android's
# app filter traps, so on Android they die before main. The binaries an app
# ships are made by scripts/build-android.sh.
#
# The 64-bit ones have their LOAD segments aligned to 16 KB (CMakeLists.txt).
#
#   shelfd-glibc-x86_64   native build (build-x86_64)
#   shelfd-glibc-arm64    Debian's aarch64-linux-gnu cross compiler (build-aarch64)
#   shelfd-glibc-armv7    Debian's arm-linux-gnueabihf cross compiler (build-armv7)
#
# Installs the cross compilers and qemu-user when they are missing
# (scripts/install-deps.sh cross). Usage: scripts/build-all-abis.sh [OUTDIR]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
outdir=${1:-"$root/dist/linux"}

if [[ $(uname -m) != x86_64 ]]; then
    echo "build-all-abis: the native build must run on an x86_64 host (this is $(uname -m))" >&2
    exit 1
fi

# --- tools -----------------------------------------------------------------

. "$root/scripts/lib.sh"
"$root/scripts/install-deps.sh" cross
jobs=$(build_jobs)

# --- builds ----------------------------------------------------------------

# build NAME BUILD_DIR: configure (the preset linux-NAME of CMakePresets.json,
# which builds in BUILD_DIR) and build the shelfd target; the output goes to
# BUILD_DIR/build.log and is shown only on failure.
build() {
    local name=$1 dir=$root/$2
    drop_foreign_cache "$dir"
    mkdir -p "$dir"
    local log=$dir/build.log
    if ! { cmake -S "$root" --preset "linux-$name" &&
           cmake --build "$dir" --target shelfd -j "$jobs"; } >"$log" 2>&1; then
        echo "build-all-abis: $name build failed; the end of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    echo "build-all-abis: $name: $(sed -n 's/^-- shelfd: //p' "$log" | tail -n 1)"
}

build x86_64 build-x86_64
build arm64 build-aarch64
build armv7 build-armv7

# --- stripped copies -------------------------------------------------------

mkdir -p "$outdir"
strip_into() {
    local strip=$1 from=$root/$2 to=$outdir/$3
    rm -f "$to"
    "$strip" --strip-all -o "$to" "$from"
}
strip_into strip build-x86_64/shelfd shelfd-glibc-x86_64
strip_into aarch64-linux-gnu-strip build-aarch64/shelfd shelfd-glibc-arm64
strip_into arm-linux-gnueabihf-strip build-armv7/shelfd shelfd-glibc-armv7

echo
echo "Linux (glibc) binaries in $outdir:"
for bin in shelfd-glibc-x86_64 shelfd-glibc-arm64 shelfd-glibc-armv7; do
    printf '  %-20s %9s bytes\n' "$bin" "$(stat -c %s "$outdir/$bin")"
done
echo
(cd "$outdir" && file shelfd-glibc-x86_64 shelfd-glibc-arm64 shelfd-glibc-armv7)
