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

# --- browser test: Chromium and the npm packages of tests/clients/browser ---
# Debian's chromium (never a browser download), and playwright-core, pdf.js,
# epub.js and JSZip at the versions pinned in tests/clients/browser's lock
# file, installed into that folder (its node_modules is not committed).
install_browser_deps() {
    local root browser_dir stamp lock_sum
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    browser_dir="$root/tests/clients/browser"
    local apt_missing=()
    [ -x /usr/bin/chromium ] || apt_missing+=(chromium)
    command -v npm >/dev/null 2>&1 || apt_missing+=(npm)
    if [ ${#apt_missing[@]} -gt 0 ]; then
        echo "installing: ${apt_missing[*]}"
        local sudo_cmd=()
        [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
            "${apt_missing[@]}" >/dev/null
    fi
    # The stamp holds the checksum of the lock file the packages came from:
    # a changed lock file installs them again.
    stamp="$browser_dir/node_modules/.shelfd-lock-sum"
    lock_sum=$(sha256sum "$browser_dir/package-lock.json" | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
        echo "installing: npm packages of tests/clients/browser"
        (cd "$browser_dir" &&
         PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --omit=optional --no-audit --no-fund \
             --loglevel=error >/dev/null)
        echo "$lock_sum" >"$stamp"
    fi
}
# --- end of the browser test part ---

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

if [ "$profile" = test ]; then install_browser_deps; fi
