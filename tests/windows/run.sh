#!/usr/bin/env bash
# Builds the Windows programs and runs the black-box tests against the
# 64-bit one under Wine. Installs mingw-w64 and Wine when they are missing
# and it can; otherwise says in one line why it skipped.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(mingw-w64)
command -v wine >/dev/null || need+=(wine wine64)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "skipped the Windows part: ${need[*]} missing and cannot be installed without root and apt-get"
    exit 0
  fi
  echo "installing: ${need[*]}"
  if ! { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive \
         apt-get install -y -qq "${need[@]}" >/dev/null; }; then
    echo "skipped the Windows part: installing ${need[*]} failed"
    exit 0
  fi
fi

VARNHOLT_JOBS=$(nproc) "$root/tests/windows/build.sh" >"$root/build-win.log" 2>&1 ||
  { cat "$root/build-win.log"; exit 1; }
echo "built build-win/varnholt.exe and build-win32/varnholt.exe"

export WINEPREFIX=${WINEPREFIX:-/tmp/varnholt-wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
# A wineserver kept running makes each start of the program take a fraction
# of a second instead of several.
wineserver -p >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1' EXIT

export VARNHOLT_RUNNER=wine
export VARNHOLT_TARGET=windows
export VARNHOLT_BIN="$root/build-win/varnholt.exe"
export VARNHOLT_SHORT_BIN="$root/build-win/varnholt_short_waits.exe"
cd "$root/tests/blackbox" || exit 1
status=0
pids=()
logs=()
names=()
# The test files run side by side, as under ctest.
for t in test_*.py; do
  log=$(mktemp)
  python3 -m unittest "${t%.py}" >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "--- ${names[$i]} under wine: ok ($(tail -n 3 "${logs[$i]}" | grep -E '^Ran ' || true))"
  else
    status=1
    echo "--- ${names[$i]} under wine: FAILED"
    tail -n 60 "${logs[$i]}"
  fi
  rm -f "${logs[$i]}"
done
exit $status
