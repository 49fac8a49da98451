#!/usr/bin/env bash
# Runs the end-to-end tests against the arm64 and armv7 binaries under
# qemu-user: builds all ABIs (scripts/build-all-abis.sh), checks the page
# alignment of their LOAD segments (scripts/check-page-alignment.sh: 16 KB
# for the 64-bit ones), builds the native e2e_tests in build/, then runs it
# once per cross binary with
#
#   SHELFD_BIN=<OUTDIR>/shelfd-<abi>  SHELFD_RUNNER=qemu-<arch>
#
# and scripts/smoke-test.sh on each (whose 5 GiB sparse file checks the
# 64-bit offsets of the 32-bit build). Prints a summary; exits non-zero when
# anything failed. Usage: scripts/test-cross.sh [OUTDIR]
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
outdir=${1:-"$root/dist"}
# Upper bound for one e2e_tests run under emulation.
e2e_timeout_seconds=1800

. "$root/scripts/lib.sh"
jobs=$(build_jobs)
started=$SECONDS
"$root/scripts/build-all-abis.sh" "$outdir" || { echo "test-cross: the ABI builds failed" >&2; exit 1; }
outdir=$(cd "$outdir" && pwd -P)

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
        if { cmake -S "$root" -B "$build_dir" -DSHELFD_TESTS=ON &&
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

run_abi() {  # run_abi ABI QEMU_ARCH
    local abi=$1 bin=$outdir/shelfd-$1 runner t0 rc log
    if ! runner=$(runner_for "$2"); then
        record 0 "$abi: FAIL (no qemu-$2 found)"
        return
    fi

    echo
    echo "=== $abi: e2e_tests with SHELFD_RUNNER=$runner"
    if [[ -z $e2e_bin ]]; then
        record 0 "$abi e2e_tests   FAIL (e2e_tests not built)"
    else
        log=$build_dir/e2e-$abi.log
        t0=$SECONDS
        SHELFD_BIN=$bin SHELFD_RUNNER=$runner \
            timeout "$e2e_timeout_seconds" "$e2e_bin" --gtest_color=no >"$log" 2>&1
        rc=$?
        grep -E '^\[ +(PASSED|FAILED|SKIPPED) +\]' "$log"
        if ((rc == 0)); then
            record 1 "$abi e2e_tests   PASS ($((SECONDS - t0)) s, $runner)"
        else
            ((rc == 124)) && echo "(timed out after $e2e_timeout_seconds s)"
            echo "full output: $log"
            record 0 "$abi e2e_tests   FAIL (exit $rc, $((SECONDS - t0)) s, $runner; $log)"
        fi
    fi

    echo
    echo "=== $abi: smoke test"
    t0=$SECONDS
    if "$root/scripts/smoke-test.sh" "$bin" "$runner"; then
        record 1 "$abi smoke-test  PASS ($((SECONDS - t0)) s)"
    else
        record 0 "$abi smoke-test  FAIL"
    fi
}

echo
echo "=== LOAD segment alignment of the binaries in $outdir"
if "$root/scripts/check-page-alignment.sh" "$outdir"; then
    record 1 "page alignment PASS (64-bit: 16 KB)"
else
    record 0 "page alignment FAIL"
fi

run_abi arm64 aarch64
run_abi armv7 arm

echo
echo "=== cross summary ($((SECONDS - started)) s in all)"
printf '  %s\n' "${summary[@]}"
echo "test-cross: $passed passed, $failed failed"
((failed == 0))
