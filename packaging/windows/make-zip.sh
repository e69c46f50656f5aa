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

# The exporter goes in when both builds have it; one without the other is a
# broken build, not a smaller package.
exporter=
if [ -f "$root/build-win/varnholt-export.exe" ] || [ -f "$root/build-win32/varnholt-export.exe" ]; then
  for dir in build-win build-win32; do
    [ -f "$root/$dir/varnholt-export.exe" ] ||
      { echo "$dir/varnholt-export.exe is missing while the other build has it" >&2; exit 1; }
  done
  exporter=varnholt-export.exe
fi

# The report likewise, with report.cmd beside it.
report=
if [ -f "$root/build-win/varnholt-report.exe" ] || [ -f "$root/build-win32/varnholt-report.exe" ]; then
  for dir in build-win build-win32; do
    [ -f "$root/$dir/varnholt-report.exe" ] ||
      { echo "$dir/varnholt-report.exe is missing while the other build has it" >&2; exit 1; }
  done
  report=varnholt-report.exe
fi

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
  [ -z "$report" ] || crlf "$here/report.cmd" "$stage/$arch/report.cmd"
done
# Lines of README.txt that begin with @EXPORTER@ speak of the exporter:
# kept, without the mark, only when the zip holds it.
if [ -n "$exporter" ]; then keep='s/^@EXPORTER@//'; else keep='/^@EXPORTER@/d'; fi
{
  sed -e "s/@VERSION@/$version/" -e "$keep" "$here/README.txt"
  [ -z "$exporter" ] || cat "$here/README-export.txt"
  [ -z "$report" ] || cat "$here/README-report.txt"
} >"$stage/README.lf"
crlf "$stage/README.lf" "$stage/README.txt"
# The engines' files go byte for byte: Alertmanager and Prometheus read
# them, usually on another machine.
alert_examples=(alertmanager.yml varnholt.tmpl prometheus-varnholt.yml varnholt-rules.yml)
if [ -n "$exporter" ]; then
  mkdir -p "$stage/examples"
  for f in "${alert_examples[@]}"; do cp "$root/examples/$f" "$stage/examples/"; done
fi
rm "$stage/README.lf"

# Fixed times and no extra attributes: the same inputs give the same zip.
find "$stage" -exec touch -d @"${SOURCE_DATE_EPOCH:-1262304000}" {} +
mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && TZ=UTC zip -q -X -D "$out/$name.zip" README.txt win64/* win32/* ${exporter:+examples/*})

echo "packed $name.zip: win64/ and win32/ with varnholt.exe${exporter:+ and $exporter}${report:+, $report and report.cmd}," \
  "config.ini, Message.ini.sample, start.cmd; README.txt" >&2
[ -n "$exporter" ] || echo "packed without varnholt-export.exe: it is not built" >&2
echo "$out/$name.zip"
