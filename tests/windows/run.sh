#!/usr/bin/env bash
# Builds the Windows programs, packs and checks the Windows zip, and runs the
# black-box tests against the 64-bit and then the 32-bit program under Wine.
# Installs mingw-w64, Wine (both halves) and zip/unzip when they are missing
# and it can; otherwise says in one line what it skipped and why.
set -uo pipefail
# Two runs on one machine (two clones) take turns here: this step installs
# and purges a package of the machine, or shares its Wine prefix.
exec 9>/tmp/varnholt-wine.lock
flock 9
root=$(cd "$(dirname "$0")/../.." && pwd)

installed() { dpkg -s "$1" >/dev/null 2>&1; }
can_install() { [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; }

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(mingw-w64)
command -v wine >/dev/null || need+=(wine wine64)
# The 32-bit half of Wine comes from the i386 architecture.
installed wine32:i386 || need+=(wine32:i386)
command -v zip >/dev/null && command -v unzip >/dev/null || need+=(zip unzip)
apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}
if [ ${#need[@]} -gt 0 ] && can_install; then
  echo "installing: ${need[*]}"
  base=()
  for pkg in "${need[@]}"; do [ "$pkg" = wine32:i386 ] || base+=("$pkg"); done
  if [ ${#base[@]} -ne ${#need[@]} ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  fi
  ok=yes
  apt-get update -qq >/dev/null || ok=
  if [ -n "$ok" ] && [ ${#base[@]} -gt 0 ]; then apt_install "${base[@]}" || ok=; fi
  if [ -z "$ok" ]; then
    echo "skipped the Windows part: installing ${need[*]} failed"
    exit 0
  fi
  # Without the 32-bit half the 64-bit tests still run.
  if [ ${#base[@]} -ne ${#need[@]} ] && ! apt_install wine32:i386; then
    echo "installing wine32:i386 failed"
  fi
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "skipped the Windows part: mingw-w64 or wine missing and cannot be installed without root and apt-get"
  exit 0
fi
wine32=yes
installed wine32:i386 || wine32=
zip=yes
command -v zip >/dev/null && command -v unzip >/dev/null || zip=

VARNHOLT_JOBS=$(nproc) "$root/tests/windows/build.sh" >"$root/build-win.log" 2>&1 ||
  { cat "$root/build-win.log"; exit 1; }
echo "built build-win/ (64-bit) and build-win32/ (32-bit): varnholt.exe, varnholt_short_waits.exe"

status=0
zipfile=
if [ -n "$zip" ]; then
  zipfile=$(bash "$root/packaging/windows/make-zip.sh" "$root/build-zip") || { status=1; zipfile=; }
else
  echo "skipped the Windows zip: zip or unzip missing and cannot be installed without root and apt-get"
fi

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-/tmp/varnholt-wine}
trap 'wineserver -k >/dev/null 2>&1' EXIT
# Marks a prefix that this script made and so may remove again.
marker=varnholt-test-prefix

make_prefix() {
  wineboot -i >/dev/null 2>&1
  [ -d "$WINEPREFIX" ] && touch "$WINEPREFIX/$marker"
}

# True when the prefix starts every program given: each prints its banner,
# then ends on the Esc waiting in its input.
prefix_starts() {
  local exe out dir
  dir=$(mktemp -d)
  for exe in "$@"; do
    out=$( (cd "$dir" && printf '\033' | timeout 120 wine "$exe" 2>/dev/null | head -c 32) )
    if [ "$out" != "********************************" ]; then
      rm -rf "$dir"
      return 1
    fi
  done
  rm -rf "$dir"
}

trial=("$root/build-win/varnholt.exe")
[ -n "$wine32" ] && trial+=("$root/build-win32/varnholt.exe")
[ -d "$WINEPREFIX" ] || make_prefix
# Wine now and then fails to start a process: a prefix gets a second try
# before it counts as broken. A prefix made before Wine's 32-bit half was
# installed starts nothing at all ("could not load kernel32.dll").
if ! prefix_starts "${trial[@]}" && ! prefix_starts "${trial[@]}"; then
  # Only a prefix of ours is removed: one named by the caller may hold
  # someone's programs.
  if [ "$WINEPREFIX" != /tmp/varnholt-wine ] && [ ! -e "$WINEPREFIX/$marker" ]; then
    echo "the Wine prefix $WINEPREFIX cannot start the programs; remove it or set WINEPREFIX to a new directory"
    exit 1
  fi
  echo "the Wine prefix $WINEPREFIX cannot start the programs: making it anew"
  wineserver -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  make_prefix
  if ! prefix_starts "${trial[@]}"; then
    echo "Wine cannot start the programs even in a new prefix $WINEPREFIX"
    exit 1
  fi
fi
echo "the Wine prefix $WINEPREFIX starts: ${trial[*]#"$root/"}"
# A wineserver kept running makes each start of the program take a fraction
# of a second instead of several.
wineserver -p >/dev/null 2>&1

if [ -n "$zipfile" ]; then
  python3 "$root/tests/windows/check_zip.py" "$zipfile" ${wine32:+--wine32} || status=1
fi

# The report's figures under Wine are compared with the Linux build's, where
# the README's test command has made it.
linux_report=
[ -x "$root/build/varnholt-report" ] && linux_report="$root/build/varnholt-report"

# Runs every black-box test file against one program under Wine, the files
# side by side as under ctest.
run_suite() {
  local label=$1 dir=$2 t i
  local pids=() logs=() names=()
  cd "$root/tests/blackbox" || return 1
  for t in test_*.py; do
    logs+=("$(mktemp)")
    VARNHOLT_RUNNER=wine VARNHOLT_TARGET=windows \
      VARNHOLT_BIN="$root/$dir/varnholt.exe" VARNHOLT_SHORT_BIN="$root/$dir/varnholt_short_waits.exe" \
      VARNHOLT_EXPORT_BIN="$root/$dir/varnholt-export.exe" \
      VARNHOLT_REPORT_BIN="$root/$dir/varnholt-report.exe" VARNHOLT_REPORT_LINUX_BIN="$linux_report" \
      python3 -m unittest "${t%.py}" >"${logs[-1]}" 2>&1 &
    pids+=($!)
    names+=("$t")
  done
  local failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "--- ${names[$i]} under wine, $label: ok ($(tail -n 3 "${logs[$i]}" | grep -E '^Ran ' || true))"
    else
      failed=1
      echo "--- ${names[$i]} under wine, $label: FAILED"
      tail -n 60 "${logs[$i]}"
    fi
    rm -f "${logs[$i]}"
  done
  return $failed
}

run_suite 64-bit build-win || status=1
if [ -n "$wine32" ]; then
  run_suite 32-bit build-win32 || status=1
else
  echo "skipped the 32-bit tests: wine32:i386 is not installed"
fi
exit $status
