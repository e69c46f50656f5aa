#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each once over its checked-in
# seed corpus: a regression run that fails on any crash or failed check.
# Usage: tests/fuzz/replay.sh [build-dir]   (default: build-fuzz in the repository)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build-fuzz}"
cxx="${VARNHOLT_FUZZ_CXX:-clang++}"
jobs="${VARNHOLT_JOBS:-$(nproc)}"
if ((jobs > 8)); then jobs=8; fi
targets=(fuzz_config fuzz_message fuzz_records fuzz_json_events fuzz_relp fuzz_report fuzz_http)
# The NFLOG target comes with the scan watcher, where libmnl is there.
if [[ -e /usr/include/libmnl/libmnl.h ]]; then targets+=(fuzz_nflog); fi

cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVARNHOLT_FUZZ=ON -DVARNHOLT_TESTS=OFF -DVARNHOLT_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Leaks count as failures too; a hang is one after 30 s for a single input.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

status=0
for target in "${targets[@]}"; do
  corpus="$here/corpus/$target"
  files=("$corpus"/*)
  log="$build/tests/fuzz/$target.replay.log"
  # Files are passed one by one so that libFuzzer only runs them and never
  # writes new inputs into the checked-in corpus.
  if (cd "$build/tests/fuzz" && "./$target" -timeout=30 "${files[@]}") >"$log" 2>&1; then
    echo "$target: ${#files[@]} inputs replayed, no failure"
  else
    echo "$target: FAILED, see $log" >&2
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
