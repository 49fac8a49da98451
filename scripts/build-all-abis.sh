#!/usr/bin/env bash
# Builds the static shelfd binaries for the three ABIs the app ships and puts
# stripped copies into OUTDIR (default: dist/ in the source tree):
#
#   shelfd-x86_64   native build (build-x86_64)
#   shelfd-arm64    Debian's aarch64-linux-gnu cross compiler (build-aarch64)
#   shelfd-armv7    Debian's arm-linux-gnueabihf cross compiler (build-armv7)
#
# Installs the cross compilers and qemu-user with apt-get when they are
# missing (as root, or through sudo). Usage: scripts/build-all-abis.sh [OUTDIR]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
outdir=${1:-"$root/dist"}
jobs=$(nproc 2>/dev/null || echo 2)

if [[ $(uname -m) != x86_64 ]]; then
    echo "build-all-abis: the native build must run on an x86_64 host (this is $(uname -m))" >&2
    exit 1
fi

# --- tools -----------------------------------------------------------------

have() { command -v "$1" >/dev/null 2>&1; }

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    elif have sudo; then
        sudo "$@"
    else
        echo "build-all-abis: need root (or sudo) to install: ${*: -1}" >&2
        return 1
    fi
}

# True when apt knows an installable version of the package.
apt_has_candidate() {
    local candidate
    candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [[ -n $candidate && $candidate != "(none)" ]]
}

install_missing() {
    local wanted=()
    have cmake || wanted+=(cmake)
    have make || wanted+=(make)
    have g++ || wanted+=(g++)
    have file || wanted+=(file)
    have aarch64-linux-gnu-g++ || wanted+=(g++-aarch64-linux-gnu)
    have arm-linux-gnueabihf-g++ || wanted+=(g++-arm-linux-gnueabihf)
    # qemu-user runs static binaries of another architecture directly; the
    # -static package only adds binfmt registration, which is not needed.
    local want_qemu=0
    { have qemu-aarch64 || have qemu-aarch64-static; } || want_qemu=1
    { have qemu-arm || have qemu-arm-static; } || want_qemu=1
    if ((want_qemu)); then wanted+=(qemu-user); fi
    ((${#wanted[@]} == 0)) && return 0

    local pkg updated=0
    for pkg in "${wanted[@]}"; do
        if ! apt_has_candidate "$pkg" && ((updated == 0)); then
            as_root apt-get update -qq
            updated=1
        fi
    done
    if ((want_qemu)) && ! apt_has_candidate qemu-user && apt_has_candidate qemu-user-static; then
        wanted=("${wanted[@]/#qemu-user/qemu-user-static}")
    fi
    echo "build-all-abis: installing ${wanted[*]}"
    local log
    log=$(mktemp)
    if ! as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${wanted[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

install_missing

# --- builds ----------------------------------------------------------------

# A cache written for another source tree (a copied or moved build
# directory) makes cmake refuse to configure: start that directory afresh.
drop_foreign_cache() {
    local dir=$1 home
    [[ -f $dir/CMakeCache.txt ]] || return 0
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
    if [[ $home != "$root" ]]; then
        echo "build-all-abis: $dir was configured for another tree; reconfiguring"
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
}

# build NAME BUILD_DIR [CMAKE_ARGS...]: configure and build the shelfd target;
# the output goes to BUILD_DIR/build.log and is shown only on failure.
build() {
    local name=$1 dir=$root/$2
    shift 2
    drop_foreign_cache "$dir"
    mkdir -p "$dir"
    local log=$dir/build.log
    if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSHELFD_TESTS=OFF "$@" &&
           cmake --build "$dir" --target shelfd -j "$jobs"; } >"$log" 2>&1; then
        echo "build-all-abis: $name build failed; the end of $log:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    echo "build-all-abis: $name: $(sed -n 's/^-- shelfd: //p' "$log" | tail -n 1)"
}

build x86_64 build-x86_64
build arm64 build-aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake"
build armv7 build-armv7 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake"

# --- stripped copies -------------------------------------------------------

mkdir -p "$outdir"
strip_into() {
    local strip=$1 from=$root/$2 to=$outdir/$3
    rm -f "$to"
    "$strip" --strip-all -o "$to" "$from"
}
strip_into strip build-x86_64/shelfd shelfd-x86_64
strip_into aarch64-linux-gnu-strip build-aarch64/shelfd shelfd-arm64
strip_into arm-linux-gnueabihf-strip build-armv7/shelfd shelfd-armv7

echo
echo "Binaries in $outdir:"
for bin in shelfd-x86_64 shelfd-arm64 shelfd-armv7; do
    printf '  %-14s %9s bytes\n' "$bin" "$(stat -c %s "$outdir/$bin")"
done
echo
(cd "$outdir" && file shelfd-x86_64 shelfd-arm64 shelfd-armv7)
