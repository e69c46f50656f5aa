#!/usr/bin/env bash
# Builds the program and its tests with AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan) and with ThreadSanitizer
# (build-tsan), and runs ctest in each: the unit tests and the black-box
# tests, which start the sanitized programs. Any sanitizer report fails the
# run, also one from a program whose exit code or stderr no test looks at:
# every report is written to a file, and a file means failure.
# Usage: tests/sanitizers.sh [parent-dir]   (default: the repository root)
# Environment: VARNHOLT_SANITIZE_CXX (compiler, default clang++),
# VARNHOLT_JOBS (build and test parallelism, default the core count, at
# most 8).
#
# clang, because with GCC 12 a build with both address and undefined puts
# UBSan's reports on stderr only, whatever log_path says, and exits with 1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
parent="${1:-$repo}"
cxx="${VARNHOLT_SANITIZE_CXX:-clang++}"
jobs="${VARNHOLT_JOBS:-$(nproc)}"
if ((jobs > 8)); then jobs=8; fi

# The CMake compiler of a configured build directory.
configured_compiler() {
  sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# Some kernels randomise mmap so widely that a sanitizer's fixed memory
# layout does not fit (TSan: "unexpected memory mapping"). Sets runner to
# the prefix under which a small program built with these flags runs: none,
# or setarch -R (no address randomisation, inherited by every child).
runner=()
find_runner() {
  local cxx=$1 flags=$2 dir=$3
  local probe="$dir/sanitizer-probe"
  printf '%s\n' '#include <thread>' \
    'int main() { int x = 0; std::thread t([&] { x = 1; }); t.join(); return x - 1; }' |
    "$cxx" -std=c++20 $flags -pthread -x c++ - -o "$probe"
  if "$probe" >/dev/null 2>&1; then
    runner=()
  elif setarch "$(uname -m)" -R "$probe" >/dev/null 2>&1; then
    echo "note: $flags needs address randomisation off here; running under setarch -R"
    runner=(setarch "$(uname -m)" -R)
  else
    echo "error: a program built with $flags does not run on this machine," >&2
    echo "  not even under setarch -R; try: sysctl vm.mmap_rnd_bits=28" >&2
    "$probe" || true
    return 1
  fi
}

# run_sanitized NAME SANITIZERS: configure, build and test one build dir.
run_sanitized() {
  local name=$1 sanitize=$2
  local build="$parent/build-$name"
  local reports="$build/sanitizer-reports"
  local start=$SECONDS
  echo "--- $name (-fsanitize=$sanitize)"

  cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DVARNHOLT_SANITIZE="$sanitize" \
    -DVARNHOLT_BENCH=OFF >/dev/null || return 1
  find_runner "$(configured_compiler "$build")" "-fsanitize=$sanitize" "$build" || return 1

  rm -rf "$reports"
  mkdir -p "$reports"
  # Tests that run the programs as another user (the fleet test runs them
  # as nobody) must be able to leave their reports here too.
  chmod 1777 "$reports"
  # halt_on_error: the first report ends the process with exitcode (ASan
  # would otherwise go on after UBSan findings; TSan after races).
  # log_path: reports land in files named <tool>.<pid>, which the check
  # below finds whoever started the process. Leaks are checked only where
  # a process exits normally (the unit tests): the program ends with _exit
  # while its listeners still run.
  export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:exitcode=23:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:exitcode=23:print_stacktrace=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:exitcode=66:second_deadlock_stack=1"
  # A short soak: the sanitized program is several times slower.
  export VARNHOLT_SOAK_VISITORS=${VARNHOLT_SOAK_VISITORS:-4000}

  # The build runs the unit test binary to list its tests, so it needs the
  # runner and the options too.
  local status=0
  if ! "${runner[@]}" cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
    cat "$build/build.log"
    status=1
  else
    local warnings
    warnings=$(grep -c 'warning:' "$build/build.log" || true)
    if ((warnings > 0)); then
      echo "$name: $warnings compiler warnings:"
      grep -A3 'warning:' "$build/build.log"
    fi
    (cd "$build" && "${runner[@]}" ctest -j "$jobs" --output-on-failure) || status=1
  fi

  local found=("$reports"/*)
  if [[ -e "${found[0]}" ]]; then
    echo "$name: ${#found[@]} sanitizer report(s) in $reports; the first:" >&2
    for report in "${found[@]:0:3}"; do
      echo "===== $report" >&2
      head -n 60 "$report" >&2
    done
    status=1
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  echo "--- $name: $( ((status == 0)) && echo ok || echo FAILED ) ($((SECONDS - start)) s)"
  return "$status"
}

overall=0
run_sanitized asan address,undefined || overall=1
run_sanitized tsan thread || overall=1
exit "$overall"
