#!/usr/bin/env bash
# The Debian package from build to purge, on this machine, following the
# README's "Running it as a service": builds it with dpkg-buildpackage in a
# copy of the tree, checks it with lintian and the units with
# systemd-analyze, installs it with apt-get, runs the installed programs as
# their units would (installed.py) and, where a Debian 12 root can be made
# and booted, under a real systemd (booted.py), then removes, reinstalls
# and purges it.
# Each check prints one line. It installs and purges a package, so it runs
# only as root, and never where varnholt is installed already; whatever
# happens, the package is purged at the end.
set -uo pipefail
# Two runs on one machine (two clones) take turns here: this step installs
# and purges a package of the machine, or shares its Wine prefix.
exec 9>/tmp/varnholt-package.lock
flock 9
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
failures=0

ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ "$(id -u)" -ne 0 ]; then
  echo "package tests: not root, skipped (they install a package on this machine)"
  exit 0
fi
if dpkg-query -W varnholt >/dev/null 2>&1 &&
  [ -n "$(dpkg-query -W -f='${db:Status-Abbrev}' varnholt 2>/dev/null | tr -d ' un')" ]; then
  echo "package tests: varnholt is installed on this machine already, skipped (they would purge it)"
  exit 0
fi

# Another install still running on this machine is waited for.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"; }

# The README's build line, checked against debian/control: it installs
# every build dependency (and git, for the clone), so that a fresh Debian
# 12 that follows it can run dpkg-buildpackage. This run installs what it
# names.
readme_build_line() {
  python3 - "$tree/README.md" "$tree/debian/control" <<'PY'
import re, sys
readme, control = (open(p).read() for p in sys.argv[1:])
section = readme.split("## Running it as a service", 1)[1].split("\n## ", 1)[0]
lines = [l.split() for l in section.splitlines() if l.strip().startswith("apt-get install ")]
line = next((w[2:] for w in lines if "build-essential" in w), None)
if line is None:
    sys.exit("no apt-get install line with build-essential in the README's \"Running it as a service\"")
field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", control, re.M).group(1)
wanted = set()
for dep in field.replace("\n", " ").split(","):
    name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", dep).split("|")[0].strip()
    if name:
        wanted.add("debhelper" if name == "debhelper-compat" else name)
missing = sorted((wanted | {"git"}) - set(line))
if missing:
    sys.exit("the README's build line lacks " + " ".join(missing))
clone = next((i for i, l in enumerate(section.splitlines()) if l.strip().startswith("git clone")), None)
install = next(i for i, l in enumerate(section.splitlines()) if "build-essential" in l)
if clone is not None and clone < install:
    sys.exit("the README clones with git before its line installs git")
print(" ".join(line))
PY
}
if readme_packages=$(readme_build_line 2>&1); then
  ok "the README's build line installs git and every Build-Depends of debian/control"
else
  fail "$readme_packages"
  readme_packages=""
fi
# shellcheck disable=SC2206  # package names, one word each
needed=($readme_packages build-essential cmake debhelper groff-base libgtest-dev nlohmann-json3-dev libcli11-dev dpkg-dev fakeroot lintian adduser logrotate man-db
  systemd util-linux libcap2-bin python3 strace)
missing=()
for pkg in "${needed[@]}"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_get update -qq >/dev/null &&
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { echo "FAIL: could not install ${missing[*]}"; exit 1; }
fi

work=$(mktemp -d /tmp/varnholt-package.XXXXXX)
cleanup() {
  if dpkg-query -W varnholt >/dev/null 2>&1; then
    apt_get purge -y -qq varnholt >/dev/null 2>&1 ||
      dpkg --purge varnholt >/dev/null 2>&1
  fi
  rm -f /etc/fail2ban/jail.d/zz-varnholt-package-test.local
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM HUP PIPE

# --- build, as a newcomer would in a fresh clone ---------------------------
mkdir "$work/varnholt"
if git -C "$tree" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$tree" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$work/varnholt"
else
  tar -C "$tree" --exclude='./build*' --exclude=./run --exclude=./debian/build -cf - . | tar -xf - -C "$work/varnholt"
fi
# --- a plain install under a prefix ------------------------------------------------
check_prefix_install() {
  local prefix=$work/prefix
  cmake -S "$work/varnholt" -B "$work/plain" -DVARNHOLT_TESTS=OFF -DVARNHOLT_BENCH=OFF >/dev/null &&
    cmake --build "$work/plain" -j"$(nproc)" >/dev/null &&
    cmake --install "$work/plain" --prefix "$prefix" >/dev/null || return 1
  local expected=(bin/varnholt share/man/man8/varnholt.8 lib/systemd/system/varnholt.service
    lib/tmpfiles.d/varnholt.conf etc/logrotate.d/varnholt etc/varnholt/config.ini
    libexec/varnholt/varnholt-check-config
    share/doc/varnholt/examples/config.ini share/doc/varnholt/examples/Message.ini.sample
    etc/fail2ban/filter.d/varnholt.conf etc/fail2ban/jail.d/varnholt.conf)
  if [ -e "$work/plain/varnholt-export" ] || [ -n "$(find "$work/plain" -maxdepth 2 -name varnholt-export -type f)" ]; then
    expected+=(bin/varnholt-export share/man/man1/varnholt-export.1 lib/systemd/system/varnholt-export.service
      etc/default/varnholt-export libexec/varnholt/varnholt-export-service)
    # The alerts service and the engines' examples.
    expected+=(lib/systemd/system/varnholt-alert.service etc/default/varnholt-alert
      libexec/varnholt/varnholt-alert-service share/doc/varnholt/examples/alertmanager.yml
      share/doc/varnholt/examples/varnholt.tmpl share/doc/varnholt/examples/prometheus-varnholt.yml
      share/doc/varnholt/examples/varnholt-rules.yml)
  fi
  expected+=(bin/varnholt-report share/man/man1/varnholt-report.1
    lib/systemd/system/varnholt-report.service lib/systemd/system/varnholt-report.timer)
  # The scan watcher comes where libmnl is.
  if [ -e "$work/plain/varnholt-scan" ]; then
    expected+=(sbin/varnholt-scan share/man/man8/varnholt-scan.8 share/varnholt/scan.nft
      lib/systemd/system/varnholt-scan.service etc/default/varnholt-scan)
  fi
  local f out
  for f in "${expected[@]}"; do [ -e "$prefix/$f" ] || { echo "missing $f"; return 1; }; done
  grep -q "^ExecStart=$prefix/bin/varnholt$" "$prefix/lib/systemd/system/varnholt.service" ||
    { echo "unit does not name $prefix/bin/varnholt"; return 1; }
  for f in "$prefix"/share/man/man*/*; do
    out=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
    [ -z "$out" ] || { echo "$f: $out"; return 1; }
  done
}
if out=$(check_prefix_install 2>&1); then
  ok "cmake --install --prefix P: programs, man pages (no man --warnings), units naming P/bin, tmpfiles, logrotate, config, examples under P"
else
  fail "cmake --install --prefix P: $out"
fi

# As the README says it, so the unit tests run in dh_auto_test too.
if (cd "$work/varnholt" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1; then
  ok "package built by dpkg-buildpackage -us -uc -b (dh, cmake, hardening=+all; the unit tests passed in it)"
else
  tail -40 "$work/build.log"
  fail "dpkg-buildpackage -us -uc -b"
  exit 1
fi
deb=$(ls "$work"/varnholt_*.deb)
pkgdir=$work/varnholt/debian/varnholt
with_export=no
[ -x "$pkgdir/usr/bin/varnholt-export" ] && with_export=yes
units=(varnholt.service)
if [ $with_export = yes ]; then
  units+=(varnholt-export.service varnholt-relay-guard.service)
else
  echo "exporter not built: skipped (its unit, page, settings file, start and export under rotation)"
fi
# The exporters' instances for the watcher's records: static, wanted by the
# watcher's unit and their own service's, so not in the enable below.
carry=()
if [ -x "$pkgdir/usr/sbin/varnholt-scan" ]; then
  units+=(varnholt-scan.service)
  [ $with_export = yes ] && carry=(varnholt-alert-scans.service varnholt-export-scans.service)
else
  echo "scan watcher not built (no libmnl): its unit skipped"
fi

lintian --pedantic -I "$work"/varnholt_*.changes >"$work/lintian.log" 2>&1
tags=$(grep -v '^running with root privileges' "$work/lintian.log" || true)
if grep -q '^[EW]: ' <<<"$tags"; then
  echo "$tags"
  fail "lintian reports errors or warnings"
else
  ok "lintian --pedantic: no error or warning${tags:+ (other tags: $(wc -l <<<"$tags"))}"
  [ -n "$tags" ] && echo "$tags"
fi

for unit in "${units[@]}" "${carry[@]}"; do
  level=$(systemd-analyze security --offline=true "$pkgdir/lib/systemd/system/$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -n "$level" ] && awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
    ok "$unit: systemd-analyze security --offline=true exposure $level (at most 2.0)"
  else
    fail "$unit: exposure '${level:-none}' above 2.0"
  fi
done

# --- fail2ban present, as the package suggests it ------------------------------
# Installed when missing, with every service start forbidden and not enabled
# for the next boot (no fail2ban of this machine starts or touches its
# firewall).
source "$tree/tools/ensure-packages.sh"
fail2ban_here=yes
ensure_fail2ban >/dev/null || fail2ban_here=no
# The tools that boot a Debian 12 root under a real systemd (booted.py).
ensure_packages debootstrap systemd-container >/dev/null || true
# The scanner and the mail catcher of its scan check (booted.py skips it
# without them).
ensure_packages nmap python3-aiosmtpd >/dev/null || true

# --- install ------------------------------------------------------------------
if (cd "$work" && apt_get install -y -qq ./varnholt_*.deb) \
  >"$work/install.log" 2>&1; then
  ok "apt-get install ./$(basename "$deb")"
else
  cat "$work/install.log"
  fail "apt-get install ./$(basename "$deb")"
  exit 1
fi

check_layout() {
  local uid home shell
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd varnholt) || return 1
  [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/varnholt ] || { echo "user: uid $uid home $home"; return 1; }
  getent group varnholt >/dev/null || { echo "no group varnholt"; return 1; }
  [ "$(stat -c '%U:%G %a' /var/lib/varnholt)" = "varnholt:varnholt 750" ] ||
    { echo "state dir: $(stat -c '%U:%G %a' /var/lib/varnholt)"; return 1; }
  [ "$(readlink /var/lib/varnholt/config.ini)" = /etc/varnholt/config.ini ] &&
    [ "$(readlink /var/lib/varnholt/Message.ini)" = /etc/varnholt/Message.ini ] &&
    [ ! -e /etc/varnholt/Message.ini ] || { echo "links: $(ls -l /var/lib/varnholt)"; return 1; }
  local conffiles
  conffiles=$(dpkg-query -W -f='${Conffiles}' varnholt)
  for f in /etc/varnholt/config.ini /etc/logrotate.d/varnholt; do
    grep -q " $f " <<<"$conffiles" || { echo "$f is not a conffile"; return 1; }
  done
  if [ $with_export = yes ]; then
    grep -q " /etc/default/varnholt-export " <<<"$conffiles" || { echo "no exporter conffile"; return 1; }
  fi
}
if out=$(check_layout 2>&1); then
  ok "system user and group varnholt, /var/lib/varnholt varnholt:varnholt 0750 with config.ini and Message.ini linked to /etc/varnholt, settings are conffiles"
else
  fail "installed layout: $out"
fi

# --- fail2ban: the filter and jail are conffiles, the jail passes -t -----------
check_fail2ban() {
  local conffiles f out conf=$work/fail2ban
  conffiles=$(dpkg-query -W -f='${Conffiles}' varnholt)
  for f in /etc/fail2ban/filter.d/varnholt.conf /etc/fail2ban/jail.d/varnholt.conf; do
    grep -q " $f " <<<"$conffiles" || { echo "$f is not a conffile"; return 1; }
  done
  dpkg-query -W -f='${Suggests}' varnholt | grep -qw fail2ban || { echo "fail2ban not suggested"; return 1; }
  ! dpkg-query -W -f='${Depends}' varnholt | grep -qw fail2ban || { echo "depends on fail2ban"; return 1; }
  grep -qx 'enabled = false' /etc/fail2ban/jail.d/varnholt.conf || { echo "jail not shipped disabled"; return 1; }
  # fail2ban refuses a jail whose log file is missing: log.log is there
  # before the first visitor.
  [ "$(stat -c '%U:%G %a' /var/lib/varnholt/log.log 2>&1)" = "varnholt:varnholt 640" ] ||
    { echo "log.log: $(stat -c '%U:%G %a' /var/lib/varnholt/log.log 2>&1)"; return 1; }
  [ $fail2ban_here = yes ] || return 0
  # The installed configuration as the README has the operator change it,
  # in a copy: Debian's sshd jail on the journal (this machine may have no
  # /var/log/auth.log either), the jail enabled in its packaged file; both
  # backends.
  cp -a /etc/fail2ban "$conf" || return 1
  readme_sshd "$conf"
  for backend in auto systemd; do
    sed -e 's/^enabled = false$/enabled = true/' -e "s/^backend = .*/backend = $backend/" \
      /etc/fail2ban/jail.d/varnholt.conf >"$conf/jail.d/varnholt.conf"
    out=$(fail2ban-client -c "$conf" -t 2>&1) || { echo "backend $backend: $out"; return 1; }
    fail2ban-client -c "$conf" -d 2>/dev/null | grep -q "'add', 'varnholt'" || { echo "backend $backend: no jail varnholt"; return 1; }
  done
}
# The README's line for Debian's sshd jail, into a fail2ban configuration.
readme_sshd() { printf '[sshd]\nbackend = systemd\n' >"$1/jail.d/sshd.local"; }
if out=$(check_fail2ban 2>&1); then
  if [ $fail2ban_here = yes ]; then
    ok "fail2ban filter and jail are conffiles, suggested, shipped disabled; fail2ban-client -t passes with the jail enabled (log.log and journal)"
  else
    ok "fail2ban filter and jail are conffiles, suggested, shipped disabled (fail2ban missing: -t skipped)"
  fi
else
  fail "fail2ban: $out"
fi

for unit in "${units[@]}" "${carry[@]}"; do
  if out=$(systemd-analyze verify "/lib/systemd/system/$unit" 2>&1) && [ -z "$out" ]; then
    ok "$unit: systemd-analyze verify reports nothing"
  else
    fail "$unit: systemd-analyze verify: $out"
  fi
done

pages=(varnholt)
[ $with_export = yes ] && pages+=(varnholt-export)
for page in "${pages[@]}"; do
  file=$(man -w "$page" 2>/dev/null)
  if [ -n "$file" ] && out=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null) && [ -z "$out" ]; then
    ok "man $page: $file shows without warnings"
  else
    fail "man $page: ${file:-not found} ${out:-}"
  fi
done

# The README's commands to enable the services, offline (no systemd runs
# here): the links they make, then undone.
if systemctl enable "${units[@]}" >/dev/null 2>&1 &&
  [ -L /etc/systemd/system/multi-user.target.wants/varnholt.service ] &&
  systemctl disable "${units[@]}" >/dev/null 2>&1 &&
  [ ! -e /etc/systemd/system/multi-user.target.wants/varnholt.service ]; then
  ok "systemctl enable ${units[*]} links them into multi-user.target (then disabled again)"
else
  fail "systemctl enable ${units[*]}"
fi

python3 "$here/installed.py" || failures=$((failures + 1))
# The alerts service and the examples for Alertmanager and Prometheus.
if [ $with_export = yes ]; then
  python3 "$here/alerts.py" "$pkgdir" || failures=$((failures + 1))
fi

# --- the report: program, page, unit and daily timer (not enabled on install),
# and one run as the unit makes it, on the log.log that the runs above left ---
report_unit=/lib/systemd/system/varnholt-report.service
report_timer=/lib/systemd/system/varnholt-report.timer
check_report() {
  local out level exec page=/var/lib/varnholt/report.html
  [ -x /usr/bin/varnholt-report ] || { echo "no /usr/bin/varnholt-report"; return 1; }
  out=$(MANWIDTH=80 man --warnings -l "$(man -w varnholt-report)" 2>&1 >/dev/null) && [ -z "$out" ] ||
    { echo "man varnholt-report: $out"; return 1; }
  out=$(systemd-analyze verify "$report_unit" "$report_timer" 2>&1) && [ -z "$out" ] ||
    { echo "systemd-analyze verify: $out"; return 1; }
  level=$(systemd-analyze security --offline=true "$report_unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$level" ] && awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' ||
    { echo "exposure '${level:-none}' above 2.0"; return 1; }
  [ "$(systemctl is-enabled varnholt-report.timer 2>&1)" = disabled ] ||
    { echo "timer after install: $(systemctl is-enabled varnholt-report.timer 2>&1)"; return 1; }
  systemctl enable varnholt-report.timer >/dev/null 2>&1 &&
    [ -L /etc/systemd/system/timers.target.wants/varnholt-report.timer ] &&
    systemctl disable varnholt-report.timer >/dev/null 2>&1 || { echo "systemctl enable varnholt-report.timer"; return 1; }
  # As the unit runs it: its user and group, no capability, in the state directory.
  exec=$(sed -n 's/^ExecStart=//p' "$report_unit")
  rm -f "$page"
  # shellcheck disable=SC2086  # the unit's command line, split as systemd splits it
  (cd /var/lib/varnholt && umask 0027 && setpriv --reuid varnholt --regid varnholt --clear-groups \
    --inh-caps=-all --bounding-set=-all -- $exec </dev/null 2>"$work/report.err") ||
    { echo "failed: $exec: $(cat "$work/report.err")"; return 1; }
  grep -q "^varnholt-report: wrote $page: " "$work/report.err" || { echo "said: $(cat "$work/report.err")"; return 1; }
  grep -q 'id="report-data"' "$page" && [ "$(stat -c '%U %a' "$page")" = "varnholt 640" ] ||
    { echo "page: $(ls -l "$page" 2>&1)"; return 1; }
  rm -f "$page"
  echo "$level"
}
if out=$(check_report 2>&1); then
  ok "varnholt-report: installed with its man page; its unit (exposure $out) and daily timer pass systemd-analyze verify, the timer is not enabled on install and enables into timers.target; run as its unit, it writes /var/lib/varnholt/report.html (varnholt, 0640)"
else
  fail "varnholt-report: $out"
fi

# --- under a real systemd: the package in a booted Debian 12 root --------------
python3 "$here/booted.py" "$deb" || failures=$((failures + 1))

# --- remove keeps the log, purge takes everything ------------------------------
if apt_get remove -y -qq varnholt >/dev/null 2>&1 &&
  [ -s /var/lib/varnholt/log.log ] && getent passwd varnholt >/dev/null &&
  [ -f /etc/varnholt/config.ini ] && [ ! -e /usr/bin/varnholt ]; then
  ok "apt-get remove: programs gone; log.log, user varnholt and /etc/varnholt/config.ini kept"
else
  fail "apt-get remove did not keep log.log, the user and the config"
fi
log_size=$(stat -c %s /var/lib/varnholt/log.log 2>/dev/null || echo 0)
if (cd "$work" && apt_get install -y -qq ./varnholt_*.deb) >/dev/null 2>&1 &&
  [ "$(stat -c %s /var/lib/varnholt/log.log 2>/dev/null)" = "$log_size" ] &&
  [ -L /var/lib/varnholt/config.ini ]; then
  ok "reinstall after remove keeps log.log as it was"
else
  fail "reinstall after remove"
fi
touch /etc/varnholt/Message.ini
# The jail enabled as the README says, in its packaged file, and a file of
# the operator's own that names it, which the purge must leave and name.
own_local=/etc/fail2ban/jail.d/zz-varnholt-package-test.local
sed -i 's/^enabled = false$/enabled = true/' /etc/fail2ban/jail.d/varnholt.conf
printf '[varnholt]\nbantime = 2h\n' >"$own_local"
# apt hands dpkg's output, the maintainer scripts' included, to its stdout.
if apt_get purge -y -qq varnholt >"$work/purge.out" 2>&1 &&
  ! getent passwd varnholt >/dev/null && ! getent group varnholt >/dev/null &&
  [ ! -e /var/lib/varnholt ] && [ ! -e /etc/varnholt ] && [ ! -e /etc/logrotate.d/varnholt ]; then
  ok "apt-get purge: user and group varnholt, /var/lib/varnholt and /etc/varnholt gone"
else
  fail "apt-get purge left: $(getent passwd varnholt) $(ls -d /var/lib/varnholt /etc/varnholt 2>/dev/null)"
fi

check_purged_fail2ban() {
  local out conf=$work/fail2ban-purged
  [ ! -e /etc/fail2ban/filter.d/varnholt.conf ] && [ ! -e /etc/fail2ban/jail.d/varnholt.conf ] ||
    { echo "the filter or the enabled jail is left"; return 1; }
  [ -f "$own_local" ] || { echo "the operator's $own_local was removed"; return 1; }
  grep -q "$own_local names the jail varnholt" "$work/purge.out" ||
    { echo "the purge did not name $own_local: $(cat "$work/purge.out")"; return 1; }
  rm -f "$own_local"
  [ $fail2ban_here = yes ] || return 0
  # fail2ban as the operator has it after the purge: their sshd line stays.
  rm -rf "$conf" && cp -a /etc/fail2ban "$conf" && readme_sshd "$conf" || return 1
  out=$(fail2ban-client -c "$conf" -t 2>&1) || { echo "fail2ban-client -t: $out"; return 1; }
  out=$(fail2ban-client -c "$conf" -d 2>&1)
  grep -q "'add', 'sshd'" <<<"$out" && ! grep -q "'add', 'varnholt'" <<<"$out" ||
    { echo "jails after the purge: $(grep -o "'add', '[^']*'" <<<"$out")"; return 1; }
}
if out=$(check_purged_fail2ban 2>&1); then
  ok "apt-get purge with the jail enabled: the fail2ban filter and jail gone, fail2ban-client -t passes with Debian's sshd jail alone; an operator's own .local naming the jail is kept and named"
else
  fail "apt-get purge and fail2ban: $out"
fi

[ $failures -eq 0 ]
