#!/usr/bin/env bash
# Installs what building and testing shelfd needs, only where it is missing,
# quietly. Usage: scripts/install-deps.sh [build|test]   (default: test)
set -euo pipefail
profile=${1:-test}

# Everything is installed here, before ctest starts, so that no two test
# scripts run apt-get at the same time.
# package:command-or-file pairs; the package is installed when the second
# part is neither a command on PATH nor an existing file.
build_needs=(cmake:cmake g++:g++ make:make)
test_needs=(libgtest-dev:/usr/include/gtest/gtest.h curl:curl wget:wget python3:python3
            nodejs:node util-linux:prlimit util-linux:setpriv procps:ps
            g++-aarch64-linux-gnu:aarch64-linux-gnu-g++ g++-arm-linux-gnueabihf:arm-linux-gnueabihf-g++
            qemu-user:qemu-aarch64 file:file
            clang:clang++ "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")

needs=("${build_needs[@]}")
if [ "$profile" = test ]; then needs+=("${test_needs[@]}"); fi

missing=()
for pair in "${needs[@]}"; do
    package=${pair%%:*}
    probe=${pair#*:}
    if [[ $probe == /* ]]; then
        compgen -G "$probe" >/dev/null && continue
    else
        command -v "$probe" >/dev/null 2>&1 && continue
    fi
    missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
