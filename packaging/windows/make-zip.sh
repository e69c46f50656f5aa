#!/usr/bin/env bash
# Packs the cross-built Windows programs into one zip for operators:
#   varnholt-VERSION-windows.zip
#     README.txt             how to start it, at boot, and forward its records
#     win64/ and win32/      each complete on its own: varnholt.exe,
#                            varnholt-export.exe and varnholt-report.exe
#                            with report.cmd (tests/windows/build.sh
#                            builds them), config.ini, Message.ini.sample,
#                            start.cmd
#     examples/              with the exporter: Alertmanager's and Prometheus's
#                            configuration for its alerts and metrics
# One zip with a folder per architecture: an operator who does not know the
# machine's bitness gets both, and copies one folder as it is.
# Text files get CR LF line ends, for Notepad and for cmd.exe.
# Usage: make-zip.sh [OUT_DIR] (default build-zip/); prints the zip's path.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/packaging/windows"
out=${1:-"$root/build-zip"}

version=$(sed -n 's/^project(varnholt VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no version found in the project line of CMakeLists.txt" >&2; exit 1; }
name="varnholt-$version-windows"

# The zip holds all three programs in both builds; a build that lacks one is
# broken, and packing it without would only hide that.
exporter=varnholt-export.exe
report=varnholt-report.exe

crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for arch in win64 win32; do
  dir=build-win
  [ "$arch" = win32 ] && dir=build-win32
  mkdir -p "$stage/$arch"
  for exe in varnholt.exe $exporter $report; do
    [ -f "$root/$dir/$exe" ] || { echo "$dir/$exe is missing: build it first (tests/windows/build.sh)" >&2; exit 1; }
    cp "$root/$dir/$exe" "$stage/$arch/"
  done
  # config.ini is read by character position: copied byte for byte.
  cp "$root/examples/config.ini" "$stage/$arch/config.ini"
  crlf "$root/examples/Message.ini.sample" "$stage/$arch/Message.ini.sample"
  crlf "$here/start.cmd" "$stage/$arch/start.cmd"
  crlf "$here/report.cmd" "$stage/$arch/report.cmd"
done
{
  sed -e "s/@VERSION@/$version/" "$here/README.txt"
  cat "$here/README-export.txt" "$here/README-report.txt"
} >"$stage/README.lf"
crlf "$stage/README.lf" "$stage/README.txt"
# The engines' files go byte for byte: Alertmanager and Prometheus read
# them, usually on another machine.
alert_examples=(alertmanager.yml varnholt.tmpl prometheus-varnholt.yml varnholt-rules.yml)
mkdir -p "$stage/examples"
for f in "${alert_examples[@]}"; do cp "$root/examples/$f" "$stage/examples/"; done
rm "$stage/README.lf"

# Fixed times and no extra attributes: the same inputs give the same zip.
find "$stage" -exec touch -d @"${SOURCE_DATE_EPOCH:-1262304000}" {} +
mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && TZ=UTC zip -q -X -D "$out/$name.zip" README.txt win64/* win32/* examples/*)

echo "packed $name.zip: win64/ and win32/ with varnholt.exe, $exporter, $report and report.cmd," \
  "config.ini, Message.ini.sample, start.cmd; examples/; README.txt" >&2
echo "$out/$name.zip"
