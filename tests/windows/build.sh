#!/bin/sh
# Cross-builds the Windows programs with mingw-w64, statically linked:
#   build-win/    64-bit varnholt.exe and varnholt_short_waits.exe,
#   build-win32/  the same two as 32-bit programs;
# and varnholt-export.exe and varnholt-report.exe in both. The black-box
# tests run the short-wait program of each under Wine.
# Run from anywhere; the build directories lie in the source tree's root.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${VARNHOLT_JOBS:-8}

build() {
  dir=$1
  toolchain=$2
  shift 2
  cmake -S "$root" -B "$root/$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DVARNHOLT_TESTS=OFF -DVARNHOLT_BENCH=OFF -DVARNHOLT_SHORT_WAITS=ON "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# The programs may import only DLLs that every Windows has.
check_imports() {
  objdump=$1
  exe=$2
  unexpected=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -viE '^(kernel32|user32|ws2_32|msvcrt|advapi32|ntdll)\.dll$' || true)
  if [ -n "$unexpected" ]; then
    echo "$exe needs DLLs that Windows lacks: $unexpected" >&2
    exit 1
  fi
}

check_programs() {
  objdump=$1
  dir=$2
  # All three programs, each required: a build without one is broken.
  for exe in varnholt.exe varnholt_short_waits.exe varnholt-export.exe varnholt-report.exe; do
    [ -f "$root/$dir/$exe" ] || { echo "$dir/$exe was not built" >&2; exit 1; }
    check_imports "$objdump" "$root/$dir/$exe"
  done
}

build build-win mingw-w64-x86_64.cmake
check_programs x86_64-w64-mingw32-objdump build-win

build build-win32 mingw-w64-i686.cmake
check_programs i686-w64-mingw32-objdump build-win32

echo "Windows programs: $root/build-win/varnholt.exe (64-bit), $root/build-win32/varnholt.exe (32-bit)"
