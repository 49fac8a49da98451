#!/usr/bin/env bash
# Compiles every source file of the server against Android's own C library
# (bionic) for the four Android ABIs, with clang's Android targets, Debian's
# libc++ headers and the project's warning flags as errors:
#
#   aarch64-linux-android24  armv7a-linux-androideabi24
#   x86_64-linux-android24   i686-linux-android24
#
# The headers of bionic and of the kernel it ships are looked for in
# ../shared/android-headers beside the project's root (or in
# $SHELFD_ANDROID_HEADERS); without them the check is skipped (exit 77) with
# a one-line reason. Headers only: each file is compiled to an object that
# is thrown away; nothing is linked, since no Android C library is there to
# link against.
#
#   scripts/android-compile-check.sh [COMPILE_FLAGS...]
#
# COMPILE_FLAGS: the project's warning flags and definitions (ctest passes
# the ones CMakeLists.txt builds with). Exits non-zero when a file fails.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
root=$SHELFD_ROOT
skip_status=77

headers=${SHELFD_ANDROID_HEADERS:-"$root/../shared/android-headers"}
if [[ ! -d $headers/libc/include ]]; then
    echo "android-compile-check: skipped: no Android C library headers in ../shared/android-headers"
    exit $skip_status
fi
headers=$(cd "$headers" && pwd -P)

"$root/scripts/install-deps.sh" android || exit 1
libcxx=$(compgen -G "/usr/lib/llvm-*/include/c++/v1" | sort -V | tail -n 1)
[[ -n $libcxx ]] || libcxx=/usr/include/c++/v1
if [[ ! -f $libcxx/vector ]]; then
    echo "android-compile-check: no libc++ headers (libc++-dev)" >&2
    exit 1
fi
builtins=$(clang++ -print-resource-dir)/include

flags=("$@")
if ((${#flags[@]} == 0)); then
    # Run by hand: the flags CMakeLists.txt builds with.
    flags=(-Wall -Wextra -Werror -Wno-unused-parameter -fno-exceptions -fno-rtti
           -D_FILE_OFFSET_BITS=64 -D_LARGEFILE64_SOURCE -D_GNU_SOURCE '-DSHELFD_VERSION="check"')
fi
# What an NDK build compiles: platform_linux.cpp, not the platform file of
# the musl binaries (CMakeLists.txt picks one of the two).
mapfile -t sources < <(cd "$root" && find src -name '*.cpp' ! -name platform_android.cpp | sort)
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT

# compile_abi TARGET ASM_DIR: compiles every source for TARGET; prints one
# line with the result and the compiler's messages of each failure.
compile_abi() {
    local target=$1 asm=$2 source failed=0
    for source in "${sources[@]}"; do
        if ! clang++ --target="$target" -std=c++20 -c -o /dev/null \
                -nostdinc -nostdinc++ -isystem "$libcxx" -isystem "$builtins" \
                -isystem "$headers/libc/include" -isystem "$headers/libc/kernel/uapi" \
                -isystem "$headers/libc/kernel/uapi/$asm" -isystem "$headers/libc/kernel/android/uapi" \
                -I "$root/src" "${flags[@]}" "$root/$source" >"$log_dir/$target.out" 2>&1; then
            failed=$((failed + 1))
            echo "--- $target: $source"
            head -n 30 "$log_dir/$target.out"
        fi
    done
    if ((failed == 0)); then
        echo "$target: all ${#sources[@]} sources compile (not linked)"
    else
        echo "$target: $failed of ${#sources[@]} sources FAILED"
        return 1
    fi
}

status=0
pids=()
abis=(aarch64-linux-android24:asm-arm64 armv7a-linux-androideabi24:asm-arm
      x86_64-linux-android24:asm-x86 i686-linux-android24:asm-x86)
for abi in "${abis[@]}"; do
    compile_abi "${abi%%:*}" "${abi#*:}" >"$log_dir/${abi%%:*}.result" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for abi in "${abis[@]}"; do cat "$log_dir/${abi%%:*}.result"; done
exit $status
