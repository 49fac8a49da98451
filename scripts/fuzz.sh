#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each of them for
# SECONDS_PER_TARGET seconds (default 20), all at once, each on a copy of its
# seed corpus in a temporary directory. Exits non-zero when any target finds
# a crash, a leak, a timeout or a broken invariant; the input that did it is
# kept under <build>/fuzz-artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]
#
# Environment:
#   SHELFD_FUZZ_BUILD_DIR  build tree to use (default: build-fuzz in the repo)
#   SHELFD_FUZZ_NO_BUILD   1: use the targets already built there (CTest does)
#   SHELFD_FUZZ_TARGETS    space-separated subset of the targets to run
#   SHELFD_FUZZ_KEEP       1: keep the grown corpora and print where they are
set -euo pipefail

seconds=${1:-20}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${SHELFD_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=${SHELFD_FUZZ_TARGETS:-"fuzz_request_head fuzz_clean_path fuzz_content_type fuzz_file_stream fuzz_conditional fuzz_zip_archive fuzz_inflate fuzz_xml_reader fuzz_book_metadata"}

. "$root/scripts/lib.sh"
if [ "${SHELFD_FUZZ_NO_BUILD:-0}" != 1 ]; then
  # clang with its fuzzer runtime.
  "$root/scripts/install-deps.sh" fuzz
  cmake -S "$root" --preset fuzz -B "$build" >/dev/null
  cmake --build "$build" --target fuzz_all -j"$(build_jobs)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/shelfd_fuzz.XXXXXX")
cleanup() {
  if [ "${SHELFD_FUZZ_KEEP:-0}" = 1 ]; then
    echo "fuzz: corpora and logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Leaks count as findings; a finding stops the target and is written out.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

declare -A pids
for target in $targets; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing" >&2
    exit 1
  fi
  corpus="$work/corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  fi
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ -f "$root/fuzz/dict/$target.dict" ]; then
    options+=(-dict="$root/fuzz/dict/$target.dict")
  fi
  "$binary" "${options[@]}" "$corpus" >"$work/$target.log" 2>&1 &
  pids[$target]=$!
done

passed=0
failed=0
for target in $targets; do
  log="$work/$target.log"
  if wait "${pids[$target]}"; then
    status=ok
    passed=$((passed + 1))
  else
    status=FAILED
    failed=$((failed + 1))
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  printf 'fuzz: %-18s %-6s execs %-10s cov %-6s ft %-6s\n' "$target" "$status" \
         "${execs:-?}" "${cov:-?}" "${ft:-?}"
  if [ "$status" = FAILED ]; then
    echo "---- $target log (last 60 lines) ----"
    tail -n 60 "$log"
    echo "---- artifacts in $build/fuzz-artifacts/$target ----"
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
