#!/usr/bin/env bash
# Builds the decoy and runs it on the example configuration, in run/ so that
# log.log stays out of the source tree. Press Esc to stop it.
set -euo pipefail
cd "$(dirname "$0")"
source tools/ensure-packages.sh
# What the build needs; on a fresh Debian machine, as root, it is installed.
ensure_packages cmake g++ groff-base libgtest-dev nlohmann-json3-dev libcli11-dev ||
  echo "warning: trying with what is here"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target varnholt >/dev/null
mkdir -p run
[ -f run/config.ini ] || cp examples/config.ini run/config.ini
cd run
exec ../build/varnholt
