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
    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages: ${missing[*]} (apt-get install them as root)"
    return 1
  fi
}
