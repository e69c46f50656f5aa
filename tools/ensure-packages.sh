# Sourced by the project's scripts: ensure_packages PKG... installs the
# Debian packages that are missing, when we may (root with apt-get).
# Returns 1 when some are missing and cannot be installed.
ensure_packages() {
  local missing=()
  command -v dpkg >/dev/null || return 1
  for pkg in "$@"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    without_service_starts apt-get update -qq >/dev/null && without_service_starts env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages: ${missing[*]} (apt-get install them as root)"
    return 1
  fi
}

# Runs a command with a policy-rc.d that forbids every service start, so
# that a package installed for the tests (fail2ban, rsyslog) never starts on
# this machine nor touches its firewall. A policy-rc.d already in place is
# the machine's own and stays as it is.
without_service_starts() {
  local policy=/usr/sbin/policy-rc.d
  if [ -e "$policy" ]; then
    "$@"
    return
  fi
  printf '#!/bin/sh\n# Put here by the varnholt tests while they install packages.\nexit 101\n' >"$policy" &&
    chmod 755 "$policy" || return 1
  "$@"
  local status=$?
  rm -f "$policy"
  return $status
}

# fail2ban and nftables for the ban tests, with any further packages
# given. A fail2ban installed here for the tests is kept from starting at
# the next boot too: it would put this machine's ssh behind its firewall
# rules, which nobody asked for.
ensure_fail2ban() {
  local had=no
  dpkg -s fail2ban >/dev/null 2>&1 && had=yes
  ensure_packages fail2ban nftables "$@" || return 1
  if [ $had = no ] && command -v systemctl >/dev/null; then
    systemctl disable --quiet fail2ban.service 2>/dev/null || true
  fi
}

# Alertmanager, Prometheus and the SMTP sink for the alert tests. Debian
# enables both engines as services; those installed here for the tests are
# stopped and kept from starting at the next boot: the tests start their
# own, unprivileged, on free loopback ports.
ensure_alert_engines() {
  local had=() pkg unit
  for pkg in prometheus-alertmanager prometheus; do
    dpkg -s "$pkg" >/dev/null 2>&1 && had+=("$pkg")
  done
  ensure_packages prometheus-alertmanager prometheus python3-aiosmtpd || return 1
  command -v systemctl >/dev/null || return 0
  for pkg in prometheus-alertmanager prometheus; do
    [[ " ${had[*]} " == *" $pkg "* ]] && continue
    unit=$pkg.service
    systemctl disable --quiet "$unit" 2>/dev/null || true
    systemctl stop --quiet "$unit" 2>/dev/null || true
  done
}
