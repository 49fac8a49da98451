#!/usr/bin/env bash
# Runs the end-to-end tests against the binaries that ship, under qemu-user
# where they are of another machine: builds the Android binaries
# (scripts/build-android.sh into OUTDIR/android: what an app ships) and the
# Linux glibc ones (scripts/build-all-abis.sh into OUTDIR/linux), checks the
# page alignment of their LOAD segments (scripts/check-page-alignment.sh:
# 16 KB for the 64-bit ones), builds the native e2e_tests in build/, then runs
# it once per Android binary with
#
#   SHELFD_BIN=OUTDIR/android/<abi>/libshelfd.so  SHELFD_RUNNER=qemu-<arch>  SHELFD_BIN_ANDROID=1
#
# (the x86_64 one natively), and scripts/smoke-test.sh on each of them and on
# the glibc ARM ones (its 5 GiB sparse file checks the 64-bit offsets of the
# 32-bit builds; the glibc x86_64 build is the one the rest of the suite
# tests). Prints a summary; exits non-zero when anything failed.
# Usage: scripts/test-cross.sh [OUTDIR]   (default: dist)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
outdir=${1:-"$root/dist"}
# Upper bound for one e2e_tests run under emulation.
e2e_timeout_seconds=1800

. "$root/scripts/lib.sh"
jobs=$(build_jobs)
started=$SECONDS
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd -P)
"$root/scripts/build-android.sh" "$outdir/android" || { echo "test-cross: the Android builds failed" >&2; exit 1; }
"$root/scripts/build-all-abis.sh" "$outdir/linux" || { echo "test-cross: the Linux builds failed" >&2; exit 1; }

# --- native e2e_tests ------------------------------------------------------

build_dir=$root/build
e2e_bin=
# Under ctest the suite is already built: SHELFD_E2E_TESTS names it, and the
# build directory must not be reconfigured while ctest runs from it.
if [[ -n ${SHELFD_E2E_TESTS:-} && -x ${SHELFD_E2E_TESTS} ]]; then
    e2e_bin=$SHELFD_E2E_TESTS
else
    drop_foreign_cache "$build_dir"
    if compgen -G "$root/tests/e2e/*.cpp" >/dev/null; then
        echo
        echo "test-cross: building e2e_tests in build/"
        mkdir -p "$build_dir"
        build_log=$build_dir/e2e-build.log
        if { cmake -S "$root" --preset test -B "$build_dir" &&
             cmake --build "$build_dir" --target e2e_tests -j "$jobs"; } >"$build_log" 2>&1; then
            e2e_bin=$(find "$build_dir" -type f -name e2e_tests -perm -u+x | head -n 1)
        else
            echo "test-cross: building e2e_tests failed; the end of $build_log:" >&2
            tail -n 40 "$build_log" >&2
        fi
    else
        echo "test-cross: tests/e2e has no sources in this tree: no e2e_tests to run" >&2
    fi
fi

# --- runs ------------------------------------------------------------------

runner_for() {  # runner_for ARCH: qemu-ARCH or qemu-ARCH-static, whichever exists
    local name
    for name in "qemu-$1" "qemu-$1-static"; do
        command -v "$name" >/dev/null 2>&1 && { echo "$name"; return 0; }
    done
    return 1
}

summary=()
passed=0
failed=0
record() {  # record OK LINE
    if (($1)); then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    summary+=("$2")
}

# run_binary NAME BINARY QEMU_ARCH [smoke]: e2e_tests (unless "smoke" is
# given) and the smoke test against BINARY, under qemu-QEMU_ARCH unless
# QEMU_ARCH is "native".
run_binary() {
    local name=$1 bin=$2 runner= t0 rc log
    if [[ $3 != native ]] && ! runner=$(runner_for "$3"); then
        record 0 "$name: FAIL (no qemu-$3 found)"
        return
    fi
    local how=${runner:-natively}

    if [[ ${4:-} == smoke ]]; then
        :
    elif [[ -z $e2e_bin ]]; then
        echo
        echo "=== $name: e2e_tests"
        record 0 "$name e2e_tests   FAIL (e2e_tests not built)"
    else
        echo
        echo "=== $name: e2e_tests ${runner:+with SHELFD_RUNNER=$runner}"
        log=$build_dir/e2e-$name.log
        t0=$SECONDS
        # The Android binaries never call close_range (Android's filter
        # traps it before 13): the test that makes that call fail is skipped
        # for them.
        SHELFD_BIN=$bin SHELFD_RUNNER=$runner SHELFD_BIN_ANDROID=$([[ $name == android-* ]] && echo 1 || echo 0) \
            timeout "$e2e_timeout_seconds" "$e2e_bin" --gtest_color=no >"$log" 2>&1
        rc=$?
        grep -E '^\[ +(PASSED|FAILED|SKIPPED) +\]' "$log"
        if ((rc == 0)); then
            record 1 "$name e2e_tests   PASS ($((SECONDS - t0)) s, $how)"
        else
            ((rc == 124)) && echo "(timed out after $e2e_timeout_seconds s)"
            echo "full output: $log"
            record 0 "$name e2e_tests   FAIL (exit $rc, $((SECONDS - t0)) s, $how; $log)"
        fi
    fi

    echo
    echo "=== $name: smoke test"
    t0=$SECONDS
    if "$root/scripts/smoke-test.sh" "$bin" $runner; then
        record 1 "$name smoke-test  PASS ($((SECONDS - t0)) s)"
    else
        record 0 "$name smoke-test  FAIL"
    fi
}

for dir in "$outdir/android" "$outdir/linux"; do
    echo
    echo "=== LOAD segment alignment of the binaries in $dir"
    if "$root/scripts/check-page-alignment.sh" "$dir"; then
        record 1 "page alignment of $(basename "$dir") PASS (64-bit: 16 KB)"
    else
        record 0 "page alignment of $(basename "$dir") FAIL"
    fi
done

run_binary android-x86_64 "$outdir/android/x86_64/libshelfd.so" native
run_binary android-arm64-v8a "$outdir/android/arm64-v8a/libshelfd.so" aarch64
run_binary android-armeabi-v7a "$outdir/android/armeabi-v7a/libshelfd.so" arm
# The glibc builds for Linux on ARM: the smoke test (their only difference
# from the glibc build that the suite tests is the machine: the 32-bit
# offsets above all).
run_binary linux-glibc-arm64 "$outdir/linux/shelfd-glibc-arm64" aarch64 smoke
run_binary linux-glibc-armv7 "$outdir/linux/shelfd-glibc-armv7" arm smoke

echo
echo "=== cross summary ($((SECONDS - started)) s in all)"
printf '  %s\n' "${summary[@]}"
echo "test-cross: $passed passed, $failed failed"
((failed == 0))
