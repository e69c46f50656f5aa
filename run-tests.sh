#!/usr/bin/env bash
# Every test of the project: the formatting check; unit and black-box tests with the soak; the
# same under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the fuzz corpus replay, the Debian package from build to
# purge, and the Windows build under Wine with the Windows zip.
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

source tools/ensure-packages.sh

failed=()
steps=0
step() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS
  steps=$((steps + 1))
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

# Builds with warnings as errors, then runs ctest; the build log is shown
# only when the build fails.
build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVARNHOLT_WERROR=ON "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; return 1; }
  (cd "$dir" && ctest -j"$jobs" --output-on-failure)
}

ensure_packages cmake g++ groff-base libgtest-dev python3 clang libclang-rt-14-dev rsyslog rsyslog-relp openssl tcpdump nftables iproute2 \
  nlohmann-json3-dev libcli11-dev jq mawk chromium goaccess clang-format ||
  echo "warning: could not install the build packages; trying with what is here"
# The ban tests' real engines (they skip without them).
ensure_fail2ban iproute2 python3-pyinotify ||
  echo "warning: could not install fail2ban and nftables; the ban tests skip"
# The scan watcher's library and the real scanners of its tests and
# benchmark (they skip without them).
ensure_packages libmnl-dev nmap masscan zmap hping3 ||
  echo "warning: could not install libmnl and the scanners; the scan watcher's tests skip"
ensure_alert_engines ||
  echo "warning: could not install Alertmanager, Prometheus and aiosmtpd; their tests will skip"

step "formatting of src/ and tests/" tools/check-format.sh
step "unit and black-box tests" build_and_test build
step "sanitizers" bash tests/sanitizers.sh
step "fuzz corpus replay" bash tests/fuzz/replay.sh build-fuzz
step "debian package and services" bash tests/package/run.sh
step "windows build under wine" bash tests/windows/run.sh

echo "steps: $((steps - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ] || { echo "failed steps: ${failed[*]}"; exit 1; }
