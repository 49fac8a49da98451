#!/usr/bin/env bash
# Installs what shelfd's scripts need, only what is missing, quietly (Debian
# packages through apt-get, as root or through sudo).
#
#   scripts/install-deps.sh [PROFILE...]
#
# Profiles (several may be given; without any: build test cross fuzz
# android android-bin java, all that scripts/test.sh runs):
#   build   CMake and a C++ compiler for the server
#   test    GoogleTest and the tools and real clients the test suite uses
#   cross   Debian's cross compilers for arm64 and armv7, and qemu-user
#   fuzz    clang and its libFuzzer runtime
#   android clang and Debian's libc++ headers, for compiling the server
#           against Android's C library headers
#   android-bin  musl for amd64, arm64 and armhf (Debian's multiarch: the
#           two foreign machines are added to dpkg once) beside the cross
#           compilers, for the binaries an app ships (build-android.sh)
#   java    a JDK and JUnit 5's console launcher, for the app-side launcher
#           library (launcher/) and its tests
#   bench   the benchmark's peers (nginx, lighttpd, busybox), wrk, strace,
#           a static C library for the ceilings, and for the browser
#           benchmark (bench/browser_strip.sh) Chromium, node and the npm
#           packages of tests/clients/browser
#
# scripts/test.sh installs everything here before ctest starts, so that no
# two test scripts run apt-get at the same time; the scripts that ctest
# starts call it again with their profile and find nothing missing.
#
# A profile is a function profile_NAME that lists its packages with
# `need PACKAGE PROBE...`: the package is installed when none of its probes
# is there. A probe is a command on PATH, or an absolute path (a glob
# pattern may stand in it). "a|b" as PACKAGE installs the first of the two
# that apt knows.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

profile_build() {
    need cmake cmake
    need g++ g++
    need gcc gcc
    need make make
    need file file
}

profile_test() {
    profile_build
    need libgtest-dev /usr/include/gtest/gtest.h
    need curl curl
    need wget wget
    need python3 python3
    need nodejs node
    need util-linux prlimit
    need util-linux setpriv
    need procps ps
    # The archive tests make some of their fixtures with Info-ZIP's zip.
    need zip zip
    # A child's descriptors where close_range fails: strace makes it fail.
    need strace strace
    # The browser test: Debian's Chromium (never a browser download), and
    # npm for the packages of tests/clients/browser (install_browser_packages).
    need chromium /usr/bin/chromium
    need npm npm
    # The catalog test: the OPDS 1.2 grammar's validator, and the OPDS 2.0
    # JSON Schemas' (the npm packages of tests/catalog: install_npm_folder).
    need jing jing
    need python3-jsonschema "/usr/lib/python3/dist-packages/jsonschema/__init__.py"
}

profile_cross() {
    profile_build
    need g++-aarch64-linux-gnu aarch64-linux-gnu-g++
    need g++-arm-linux-gnueabihf arm-linux-gnueabihf-g++
    # qemu-user runs static binaries of another machine directly.
    need "qemu-user|qemu-user-static" qemu-aarch64 qemu-aarch64-static
    need "qemu-user|qemu-user-static" qemu-arm qemu-arm-static
}

profile_fuzz() {
    profile_build
    need clang clang++
    need libclang-rt-14-dev "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"
}

profile_android() {
    need clang clang++
    need libc++-dev "/usr/lib/llvm-*/include/c++/v1/vector" /usr/include/c++/v1/vector
}

profile_java() {
    need default-jdk-headless javac
    need default-jdk-headless javadoc
    need default-jdk-headless jar
    need junit5 /usr/share/java/junit-platform-console-standalone.jar
}

profile_android-bin() {
    profile_cross
    need musl-dev /usr/lib/x86_64-linux-musl/libc.a
    need_foreign_arch arm64
    need musl-dev:arm64 /usr/lib/aarch64-linux-musl/libc.a
    need_foreign_arch armhf
    need musl-dev:armhf /usr/lib/arm-linux-musleabihf/libc.a
}

profile_bench() {
    profile_build
    need nginx-light nginx /usr/sbin/nginx
    need lighttpd lighttpd /usr/sbin/lighttpd
    need busybox busybox
    need wrk wrk
    need curl curl
    need strace strace
    need python3 python3
    need libc6-dev "/usr/lib/*-linux-gnu/libc.a" /usr/lib/libc.a
    # The fork ceiling built as the Android binaries are.
    need musl-dev /usr/lib/x86_64-linux-musl/libc.a
    # The browser benchmark: Debian's Chromium driven by the playwright-core
    # of tests/clients/browser (install_npm_folder below).
    need chromium /usr/bin/chromium
    need nodejs node
    need npm npm
}

missing=()

# need PACKAGE PROBE...: notes PACKAGE as missing when no probe is found.
need() {
    local package=$1 probe
    shift
    for probe in "$@"; do
        if [[ $probe == /* ]]; then
            compgen -G "$probe" >/dev/null && return 0
        else
            command -v "$probe" >/dev/null 2>&1 && return 0
        fi
    done
    local known
    for known in "${missing[@]}"; do [ "$known" = "$package" ] && return 0; done
    missing+=("$package")
}

# need_foreign_arch ARCH: dpkg is to take packages of the machine ARCH too
# (Debian's multiarch); added before apt-get update, only when missing.
foreign_arches=()
need_foreign_arch() {
    dpkg --print-foreign-architectures 2>/dev/null | grep -qx "$1" && return 0
    local known
    for known in "${foreign_arches[@]}"; do [ "$known" = "$1" ] && return 0; done
    foreign_arches+=("$1")
}

# True when apt knows an installable version of the package.
apt_has_candidate() {
    local candidate
    candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

install_missing() {
    [ ${#missing[@]} -gt 0 ] || return 0
    command -v apt-get >/dev/null || { echo "install-deps: missing ${missing[*]}, and no apt-get" >&2; return 1; }
    local log status=0 package arch
    log=$(mktemp)
    for arch in "${foreign_arches[@]}"; do
        as_root dpkg --add-architecture "$arch" >>"$log" 2>&1 || status=$?
    done
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >>"$log" 2>&1 || status=$?
    local -a packages=()
    for package in "${missing[@]}"; do
        if [[ $package == *"|"* ]]; then
            apt_has_candidate "${package%%|*}" && package=${package%%|*} || package=${package#*|}
        fi
        packages+=("$package")
    done
    echo "install-deps: installing ${packages[*]}"
    # Packages must not start their services (nginx would take port 80):
    # policy-rc.d answering 101 forbids it while apt-get runs.
    local made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
        as_root chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    if [ $status -eq 0 ]; then
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${packages[@]}" >>"$log" 2>&1 || status=$?
    fi
    [ $made_policy -eq 1 ] && as_root rm -f /usr/sbin/policy-rc.d
    [ $status -eq 0 ] || { cat "$log" >&2; echo "install-deps: apt-get failed" >&2; }
    rm -f "$log"
    return $status
}

# --- the npm packages of the test folders ---
# tests/clients/browser: playwright-core, pdf.js, epub.js and JSZip;
# tests/catalog: the OPDS parsers of reader apps. Each at the versions pinned
# in its folder's lock file, installed into it (node_modules is not
# committed). A stamp holds the checksum of the lock file they came from: a
# changed lock file installs them again. The catalog's packages install
# without their scripts (one postinstall step needs the network).
install_npm_folder() {
    local dir="$SHELFD_ROOT/$1" stamp sum
    shift
    stamp="$dir/node_modules/.shelfd-lock-sum"
    sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
    [ "$(cat "$stamp" 2>/dev/null)" = "$sum" ] && return 0
    echo "install-deps: installing the npm packages of ${dir#"$SHELFD_ROOT/"}"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
        npm ci --omit=optional --no-audit --no-fund --loglevel=error "$@" >/dev/null)
    echo "$sum" >"$stamp"
}
install_browser_packages() {
    install_npm_folder tests/clients/browser
    install_npm_folder tests/catalog --ignore-scripts
}
# --- end of the browser test part ---

[ $# -gt 0 ] || set -- build test cross fuzz android android-bin java
for profile in "$@"; do
    if ! declare -F "profile_$profile" >/dev/null; then
        echo "install-deps: unknown profile '$profile'" >&2
        exit 2
    fi
    "profile_$profile"
done
install_missing
for profile in "$@"; do
    case "$profile" in
    test) install_browser_packages ;;
    bench) install_npm_folder tests/clients/browser ;;
    esac
done
