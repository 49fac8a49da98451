#!/usr/bin/env bash
# Builds the binaries an Android app ships, in the layout of the app's
# jniLibs/ folder:
#
#   OUTDIR/arm64-v8a/libshelfd.so     Debian's aarch64-linux-gnu GCC
#   OUTDIR/armeabi-v7a/libshelfd.so   Debian's arm-linux-gnueabihf GCC
#   OUTDIR/x86_64/libshelfd.so        the host's GCC
#
# Each is a stripped static-pie program (no interpreter, no shared library)
# linked against musl, whose start-up and wrappers, with the replacements of
# src/platform/android_*.cpp, make only calls that Android's app system-call
# filter allows (cmake/toolchains/android-musl.cmake); the 64-bit ones have
# their LOAD segments aligned to 16 KB. The name lib*.so is what makes the
# package installer unpack them into the app's native library folder, from
# where the app runs them as programs.
#
# Builds in build-android-<abi>/; installs musl and the cross compilers when
# they are missing (scripts/install-deps.sh android-bin).
#
#   scripts/build-android.sh [OUTDIR]     (default: dist/android)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
outdir=${1:-"$root/dist/android"}

if [[ $(uname -m) != x86_64 ]]; then
    echo "build-android: must run on an x86_64 host (this is $(uname -m))" >&2
    exit 1
fi

. "$root/scripts/lib.sh"
"$root/scripts/install-deps.sh" android-bin
jobs=$(build_jobs)

# abi:GNU_TRIPLE of the compiler whose strip and readelf fit it.
abis=(arm64-v8a:aarch64-linux-gnu armeabi-v7a:arm-linux-gnueabihf x86_64:x86_64-linux-gnu)

# build ABI: configures and builds build-android-ABI; the output goes to its
# build.log and is shown only on failure.
build() {
    local abi=$1 dir=$root/build-android-$1
    drop_foreign_cache "$dir"
    mkdir -p "$dir"
    local log=$dir/build.log
    if ! { cmake -S "$root" --preset "android-$abi" &&
           cmake --build "$dir" --target shelfd -j "$jobs"; } >"$log" 2>&1; then
        echo "build-android: $abi build failed; the end of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
}

# is_static FILE READELF: no interpreter and no shared library asked for.
is_static() {
    local headers
    headers=$("$2" -lW -d "$1" 2>&1)
    ! grep -qE 'INTERP|\(NEEDED\)' <<<"$headers"
}

mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd -P)
for entry in "${abis[@]}"; do
    abi=${entry%%:*}
    triple=${entry#*:}
    build "$abi"
    mkdir -p "$outdir/$abi"
    to=$outdir/$abi/libshelfd.so
    rm -f "$to"
    "$triple-strip" --strip-all -o "$to" "$root/build-android-$abi/shelfd"
    if ! is_static "$to" "$triple-readelf"; then
        echo "build-android: $abi: $to asks for an interpreter or a shared library" >&2
        exit 1
    fi
done

shipped=()
for entry in "${abis[@]}"; do shipped+=("$outdir/${entry%%:*}/libshelfd.so"); done
if ! alignment=$("$root/scripts/check-page-alignment.sh" "${shipped[@]}"); then
    echo "$alignment" >&2
    exit 1
fi

echo "Android binaries in $outdir:"
for entry in "${abis[@]}"; do
    abi=${entry%%:*}
    printf '  %-26s %9s bytes\n' "$abi/libshelfd.so" "$(stat -c %s "$outdir/$abi/libshelfd.so")"
done
