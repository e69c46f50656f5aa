"""The package under a real systemd: a Debian 12 root made with debootstrap
(from the archive apt uses here), booted with systemd-nspawn -b on a
network of its own, reached through nsenter into its first process. The
built package is installed in it; both units are started with systemctl; a
visitor on a port below 1024 is read back from journalctl and log.log; the
exporter follows into a file; a console flag of 0 is refused with the fix
in the journal; logrotate is forced. Then the README's sections are
followed as written: fail2ban (Debian's sshd jail on the journal, the
varnholt jail enabled in its packaged file) bans a visitor from log.log
and from the journal; Alertmanager on loopback as one node takes the
alerts service's alerts; Prometheus on loopback scrapes its metrics; and
every socket that listens beyond loopback is the decoy's. Then the scan
watcher is enabled, its one step, and an nmap scan from a network
namespace of the test's own becomes one mail at the shipped route's
localhost:25 (a mail catcher there) and a section of the daily page. Both units are
stopped, and after apt-get purge fail2ban runs on with its sshd jail. The
root has only loopback, as a sensor with no private address has none.
Each check prints one line; where the root cannot be made or booted, one
line says why and nothing fails. The exit status is the number of failed
checks.

The root is kept in /var/cache/varnholt-test-root (made in a temporary
directory beside it and renamed, so a broken run leaves no half root) and
booted with a volatile overlay: nothing a run does reaches the cache.

Usage: booted.py DEB   (as root)
"""

import email
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import alert_engines  # noqa: E402
import checks  # noqa: E402
from checks import check  # noqa: E402

CACHE = os.environ.get("VARNHOLT_TEST_ROOT_CACHE", "/var/cache/varnholt-test-root")
SUITE = "bookworm"
# fail2ban as Debian installs it with its Recommends that matter here; the
# engines of the README's alerts and metrics, without Recommends, as the
# README installs them.
INCLUDE = ["systemd", "systemd-sysv", "dbus", "adduser", "logrotate", "fail2ban", "python3-systemd", "nftables",
           "prometheus-alertmanager", "prometheus", "rsyslog", "rsyslog-relp"]
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
BOOT_TIMEOUT = 120
WAIT = 20
PKG_MOUNT = "/mnt/varnholt-package"
LOG = "/var/lib/varnholt/log.log"
EVENTS = "/var/lib/varnholt/booted-events.jsonl"


# --- the root -----------------------------------------------------------------


def archive():
    """The first Debian archive in apt's sources that carries the suite."""
    entries = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
            if len(words) >= 3 and words[0] == "deb":
                entries.append((words[1], words[2:3]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            text = open(path).read()
        except OSError:
            continue
        for block in re.split(r"\n\s*\n", text):
            fields = {}
            for line in block.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
            if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                for uri in fields.get("uris", []):
                    entries.append((uri, fields.get("suites", [])))
    for uri, suites in entries:
        if SUITE in suites:
            return uri
    return None


def make_root():
    """The cached root, made when missing; (path, None) or (None, reason)."""
    key = hashlib.sha256((SUITE + " " + " ".join(INCLUDE)).encode()).hexdigest()[:12]
    root = os.path.join(CACHE, "%s-%s" % (SUITE, key))
    if os.path.isfile(os.path.join(root, "etc", "os-release")):
        return root, None
    if shutil.which("debootstrap", path=PATH) is None:
        return None, "debootstrap not installed"
    uri = archive()
    if uri is None:
        return None, "no %s archive in apt's sources" % SUITE
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another run making it too: wait for it
        if os.path.isfile(os.path.join(root, "etc", "os-release")):
            return root, None
        work = tempfile.mkdtemp(prefix=".making-", dir=CACHE)
        start = time.monotonic()
        try:
            r = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(INCLUDE), SUITE,
                                work, uri], capture_output=True, text=True, timeout=1800,
                               env={"PATH": PATH, "LANG": "C.UTF-8"})
            if r.returncode != 0:
                tail = (r.stdout + r.stderr).strip().splitlines()[-1:] or ["?"]
                return None, "debootstrap from %s failed: %s" % (uri, tail[0])
            # Installed by debootstrap, these would start at every boot and
            # only slow it down.
            for unit in ("fail2ban.service", "nftables.service", "prometheus.service",
                         "prometheus-alertmanager.service", "rsyslog.service"):
                for link in glob.glob(os.path.join(work, "etc/systemd/system/*.wants", unit)):
                    os.unlink(link)
            os.rename(work, root)
            work = None
        except subprocess.TimeoutExpired:
            return None, "debootstrap from %s took over 30 minutes" % uri
        finally:
            if work is not None:
                shutil.rmtree(work, ignore_errors=True)
        print("made the %s root with debootstrap from %s in %.0f s (cached in %s)"
              % (SUITE, uri, time.monotonic() - start, CACHE), flush=True)
    return root, None


# --- the booted container -----------------------------------------------------


class Container:
    def __init__(self, root, package_dir):
        self.root = root
        self.package_dir = package_dir
        self.nspawn = None
        self.leader = None
        self.output = tempfile.NamedTemporaryFile(prefix="varnholt-nspawn-", suffix=".log", delete=False).name

    def boot(self):
        """Boots; None, or why it cannot."""
        if shutil.which("systemd-nspawn", path=PATH) is None:
            return "systemd-nspawn not installed (systemd-container)"
        name = "varnholt-test-%d" % os.getpid()
        with open(self.output, "wb") as out:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-q", "-D", self.root, "-b", "-M", name, "--register=no", "--keep-unit",
                 "--private-network", "--volatile=overlay", "--console=passive",
                 "--bind-ro=%s:%s" % (self.package_dir, PKG_MOUNT)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env={"PATH": PATH})
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                return "systemd-nspawn -b ended at once: " + self.tail()
            if self.leader is None:
                r = subprocess.run(["pgrep", "-x", "-P", str(self.nspawn.pid), "systemd"],
                                   capture_output=True, text=True)
                pids = r.stdout.split()
                self.leader = int(pids[0]) if pids else None
            if self.leader is not None:
                r = self.run("systemctl", "is-system-running", check=False)
                if r.stdout.strip() in ("running", "degraded"):
                    return None
            time.sleep(0.2)
        return "the container did not finish booting in %d s: %s" % (BOOT_TIMEOUT, self.tail())

    def tail(self):
        try:
            with open(self.output, errors="replace") as f:
                return " | ".join(f.read().strip().splitlines()[-3:])
        except OSError:
            return ""

    def run(self, *argv, check=True, input=None, timeout=120):
        """A command inside the container, in all its namespaces."""
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i",
                            "PATH=" + PATH, "LANG=C.UTF-8"] + list(argv),
                           capture_output=True, text=True, input=input, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("%s: exit %d: %s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def on_network(self, script, timeout=60):
        """Python code of this machine run in the container's network only."""
        r = subprocess.run(["nsenter", "-t", str(self.leader), "-n", "--", sys.executable, "-c", script],
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("visitor: " + r.stderr.strip()[-500:])
        return r.stdout

    def listening(self):
        """The TCP ports listening in the container's network (a connection
        to the decoy would be a visit)."""
        ports = set()
        with open("/proc/%d/net/tcp" % self.leader) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    ports.add(int(fields[1].split(":")[1], 16))
        return ports

    def path(self, inside):
        return "/proc/%d/root%s" % (self.leader, inside)

    def read(self, inside):
        with open(self.path(inside), "rb") as f:
            return f.read()

    def write(self, inside, data):
        with open(self.path(inside), "wb") as f:
            f.write(data)

    def shut_down(self):
        """Powers off as a host's stop would (SIGTERM to nspawn), by the pid."""
        if self.nspawn is None:
            return
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(60)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        os.unlink(self.output)


def visit_script(source, port, answer=b""):
    return ("import socket,sys\n"
            "s=socket.socket(); s.settimeout(10); s.bind((%r,0)); s.connect(('127.0.0.1',%d))\n"
            "d=b''\n"
            "while len(d)<1024:\n"
            "    c=s.recv(1024-len(d))\n"
            "    if not c: break\n"
            "    d+=c\n"
            "s.sendall(%r); s.close(); print(len(d))\n" % (source, port, answer))


def reachable_script(source, ports):
    return ("import socket\n"
            "r=[]\n"
            "for p in %r:\n"
            "    s=socket.socket(); s.settimeout(1); s.bind((%r,0))\n"
            "    try:\n"
            "        s.connect(('127.0.0.1',p)); r.append('1')\n"
            "    except OSError:\n"
            "        r.append('0')\n"
            "    s.close()\n"
            "print(''.join(r))\n" % (list(ports), source))


def listeners(leader):
    """Every listening TCP and bound UDP socket of the container's network:
    (protocol, address, port, unit), the unit the owning process runs in."""
    r = subprocess.run(["nsenter", "-t", str(leader), "-n", "--", "ss", "-H", "-ltunp"],
                       capture_output=True, text=True, timeout=30, env={"PATH": PATH})
    assert r.returncode == 0, "ss: " + r.stderr
    found = []
    for line in r.stdout.splitlines():
        fields = line.split()
        address, _, port = fields[4].rpartition(":")
        pids = re.findall(r"pid=(\d+)", line)
        unit = unit_of(int(pids[0])) if pids else "?"
        found.append((fields[0], address.strip("[]").split("%")[0], int(port), unit))
    return found


def unit_of(pid):
    try:
        with open("/proc/%d/cgroup" % pid) as f:
            text = f.read()
    except OSError:
        return "?"
    units = re.findall(r"/([^/]+\.service)", text)
    return units[-1] if units else "?"


def loopback(address):
    return address == "::1" or address.startswith("127.")


def connects(data):
    return [r for r in harness.parse_log(data) if r.kind == "connect"]


def wait_for(predicate, what, timeout=WAIT):
    harness.wait_until(predicate, timeout, what)


# --- the local ports the shipped files name -----------------------------------

TREE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# Each local port a shipped example, the README or docs/ names, with the one
# service that has it; a decoy port of any example config must be none of
# them (a webhook on a decoy port turns each alert into a visit).
SERVICES = {
    "the sensor's relay (rsyslog-sensor.conf, varnholt-relay-guard)": [601],
    "a plain RELP collector (docs/exporting.md)": [2514],
    "the collector's listeners (varnholt-fleet-certs, 20514 up)": list(range(20514, 21000)),
    "Alertmanager": [9093],
    "Alertmanager's cluster": [9094],
    "Prometheus": [9090],
    "Prometheus's node exporter": [9100],
    "the alerts service's metrics": [9470],
    "the exporter's metrics": [9471],
    "the alerts service's scans instance's metrics": [9472],
    "the exporter's scans instance's metrics": [9473],
    "the Alertmanager webhook's receiver": [5001],
    "the local mail server": [25],
}
DECOY_LIST = re.compile(r"alarm \d port ([0-9-]+)")
LOCAL_PORT = re.compile(r"(?:127\.0\.0\.1|localhost|\[::1\]|0\.0\.0\.0):(\d+)\b"
                        r"|(?<![\w.])port=\"(\d+)\"|VARNHOLT_RELAY_PORT=(\d+)")


def code_blocks(markdown):
    """The lines of a Markdown text's code blocks (indented or fenced)."""
    lines, fenced = [], False
    for line in markdown.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif fenced or line.startswith("    "):
            lines.append(line)
    return "\n".join(lines)


def shipped_texts():
    paths = sorted(glob.glob(os.path.join(TREE, "examples", "*")))
    paths += [os.path.join(TREE, "packaging", "linux", n) for n in ("config.ini", "varnholt-relay-guard.service.in")]
    paths += sorted(glob.glob(os.path.join(TREE, "packaging", "linux", "*.default")))
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            yield os.path.relpath(path, TREE), f.read()
    for path in [os.path.join(TREE, "README.md")] + sorted(glob.glob(os.path.join(TREE, "docs", "*.md"))):
        with open(path, encoding="utf-8") as f:
            yield os.path.relpath(path, TREE), code_blocks(f.read())


def ports_apart():
    owner = {}
    for service, ports in SERVICES.items():
        for port in ports:
            assert port not in owner, "port %d: %s and %s" % (port, owner[port], service)
            owner[port] = service
    decoy, unowned = {}, []
    for name, text in shipped_texts():
        for found in DECOY_LIST.finditer(text):
            for port in found.group(1).split("-"):
                if port:
                    decoy.setdefault(int(port), name)
        for found in LOCAL_PORT.finditer(text):
            port = int(next(g for g in found.groups() if g))
            if port not in owner:
                unowned.append("%s: %d" % (name, port))
    clashes = ["decoy port %d (%s) is also %s's" % (p, n, owner[p]) for p, n in sorted(decoy.items()) if p in owner]
    assert not clashes and not unowned, "; ".join(
        clashes + ["local port of no known service (give it one apart from the others): " + u for u in unowned])
    assert decoy, "no decoy port found in the examples"


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    deb = os.path.abspath(sys.argv[1])
    start = time.monotonic()
    check("every local port that the shipped examples, the README and docs/ name belongs to one "
          "service, and no decoy port of theirs is another service's", ports_apart)
    root, why = make_root()
    if why:
        print("under a real systemd: skipped (%s); the setpriv checks stand" % why)
        return 0
    c = Container(root, os.path.dirname(deb))
    try:
        why = c.boot()
        if why:
            print("under a real systemd: skipped (%s); the setpriv checks stand" % why)
            return 0
        print("booted the %s root with systemd-nspawn -b, %.1f s into this step"
              % (SUITE, time.monotonic() - start), flush=True)
        run_checks(c, os.path.basename(deb))
    finally:
        c.shut_down()
    print("under a real systemd: %.0f s in all" % (time.monotonic() - start), flush=True)
    return checks.failures


def run_checks(c, deb_name):
    def install():
        c.run("dpkg", "-i", PKG_MOUNT + "/" + deb_name)
        assert c.run("systemctl", "is-enabled", "varnholt", check=False).stdout.strip() == "disabled"
    if not check("dpkg -i the package in the booted root; its units are installed and not enabled", install):
        return
    config = c.read("/etc/varnholt/config.ini")
    low = [p for p in config_ports(config) if p < 1024][0]

    def start_decoy():
        c.run("systemctl", "enable", "--now", "varnholt")
        wait_for(lambda: c.run("systemctl", "is-active", "varnholt", check=False).stdout.strip() == "active",
                 "varnholt active")
        wait_for(lambda: low in c.listening(), "port %d listening" % low)
    if not check("systemctl enable --now varnholt: active under the unit's sandbox, listening on the "
                 "packaged port %d" % low, start_decoy):
        return

    check("an upgrade (dpkg -i of the same package) with varnholt-relay-guard running: its table "
          "never leaves the kernel (polled throughout), the unit is reloaded, never stopped",
          lambda: guard_kept_through_upgrade(c, deb_name))

    def visit_low_port():
        assert c.on_network(visit_script("127.0.0.1", low, b"n")).strip() == "1024"
        text = "发现目标:127.0.0.1 攻击断口:%d " % low
        wait_for(lambda: text in c.run("journalctl", "-u", "varnholt", "-o", "cat", "--no-pager").stdout,
                 "the record in the journal")
        records = connects(c.read(LOG))
        assert [(r.addr, r.port) for r in records] == [("127.0.0.1", low)], records
        assert os.stat(c.path(LOG)).st_uid == os.stat(c.path("/var/lib/varnholt")).st_uid
    check("a visitor on port %d: its record in journalctl -u varnholt (UTF-8) and in log.log (GBK)" % low,
          visit_low_port)

    def exporter_follows():
        c.write("/etc/default/varnholt-export",
                ("VARNHOLT_EXPORT_TO=%s\nVARNHOLT_EXPORT_FORMAT=jsonl\nVARNHOLT_EXPORT_SENSOR=booted\n"
                 "VARNHOLT_EXPORT_METRICS=%s\n" % (EVENTS, EXPORT_METRICS)).encode())
        c.run("systemctl", "enable", "--now", "varnholt-export")
        wait_for(lambda: events() >= 1, "the first event in " + EVENTS)
        c.on_network(visit_script("127.0.0.1", low, b"n"))
        wait_for(lambda: events() >= 2, "the second event, followed")
        assert c.run("systemctl", "is-active", "varnholt-export", check=False).stdout.strip() == "active"
        page = c.on_network(fetch_script("http://%s/metrics" % EXPORT_METRICS))
        assert re.search(r"^varnholt_export_delivered_events_total [1-9]", page, re.M), page[-500:]

    def events():
        try:
            return c.read(EVENTS).count(b'"action":"connect"')
        except OSError:
            return 0
    check("systemctl enable --now varnholt-export follows log.log into a file and serves "
          "VARNHOLT_EXPORT_METRICS", exporter_follows)

    def refusal():
        c.write("/etc/varnholt/config.ini", config[:11] + b"0" + config[12:])
        r = c.run("systemctl", "restart", "varnholt", check=False)
        assert r.returncode != 0, "restart succeeded with a console flag of 0"
        fix = "set position 11 to 1 in /etc/varnholt/config.ini"
        wait_for(lambda: fix in c.run("journalctl", "-u", "varnholt", "-o", "cat", "--no-pager").stdout,
                 "the fix in the journal")
        c.write("/etc/varnholt/config.ini", config)
        c.run("systemctl", "reset-failed", "varnholt")
        c.run("systemctl", "start", "varnholt")
        wait_for(lambda: low in c.listening(), "port %d listening again" % low)
    check("a 0 at position 11: systemctl restart varnholt fails with the fix named in the journal; "
          "started again once put back", refusal)

    def rotation():
        before = len(connects(c.read(LOG)))
        c.run("logrotate", "-f", "/etc/logrotate.d/varnholt")
        assert len(connects(c.read(LOG + ".1"))) == before
        c.on_network(visit_script("127.0.0.1", low, b"n"))
        wait_for(lambda: os.path.exists(c.path(LOG)) and len(connects(c.read(LOG))) == 1, "a new log.log")
        wait_for(lambda: events() == before + 1, "%d events after the rotation" % (before + 1))
    check("logrotate -f: log.log.1 keeps the records, the next visitor starts a new log.log, the "
          "exporter goes on with it", rotation)

    banning = os.path.exists(os.path.join(c.root, "usr/bin/fail2ban-server"))
    if banning:
        check("Debian's fail2ban as installed: it does not start, its sshd jail finding no "
              "/var/log/auth.log on a journald-only system", lambda: stock_fail2ban_fails(c))
        check("the README's fail2ban steps (sshd on the journal, the jail enabled in its packaged "
              "file, systemctl restart fail2ban): jails sshd and varnholt run; a visitor from "
              "127.0.0.5 is shut out of every port within 5 s of its log.log record, 127.0.0.6 is "
              "not", lambda: readme_ban(c, low, config))
        check("fail2ban on the journal (backend = systemd in the packaged file): a visitor from "
              "127.0.0.8 is shut out of every port within 5 s of its journal line, 127.0.0.9 is not",
              lambda: journal_ban(c, low, config))

    alerting = os.path.exists(os.path.join(c.root, "usr/bin/prometheus-alertmanager"))
    if alerting:
        check("Debian's Alertmanager as installed (ARGS empty): it does not start on a host with "
              "no private address (the gossip mesh)", lambda: stock_alertmanager_fails(c))
        check("the README's alert steps (Alertmanager on 127.0.0.1:9093 as one node, "
              "varnholt-alert enabled): a visit is an alert in Alertmanager",
              lambda: readme_alerts(c, low))
    if alerting and os.path.exists(os.path.join(c.root, "usr/bin/prometheus")):
        check("the README's metrics steps (Prometheus on 127.0.0.1:9090 with the shipped "
              "configuration, VARNHOLT_ALERT_METRICS): Prometheus has the visits and its rules",
              lambda: readme_metrics(c, low))

    def only_the_decoy_outside():
        found = listeners(c.leader)
        outside = [f for f in found if not loopback(f[1]) and f[3] != "varnholt.service"]
        assert not outside, "listening beyond loopback: %s" % outside
        units = {f[3] for f in found}
        expected = {"varnholt.service", "varnholt-export.service"}
        if alerting:
            expected |= {"varnholt-alert.service", "prometheus-alertmanager.service", "prometheus.service"}
        assert expected <= units, "not listening: %s (found %s)" % (sorted(expected - units), found)
    check("every socket listening beyond loopback is the decoy's: the exporters' metrics, "
          "Alertmanager, Prometheus and fail2ban are on loopback or listen not at all",
          only_the_decoy_outside)

    if alerting:
        check("at a collector (docs/fleet.md): with VARNHOLT_ALERT_LOG=/var/log/varnholt/events.jsonl, "
              "the file root:varnholt 0640 as the collector's rsyslog writes it, varnholt-alert "
              "under its sandbox reads it and alerts under the event's own sensor name",
              lambda: collector_alerts(c))

    if alerting:
        scanning = os.path.exists(c.path("/usr/sbin/varnholt-scan"))
        why = scan_tools_missing() if scanning else "the package has no scan watcher (no libmnl)"
        if why:
            print("the scan watcher's packaged path: skipped (%s)" % why, flush=True)
        else:
            check("systemctl enable --now varnholt-scan and nothing else: an nmap SYN scan from a "
                  "network namespace of the test's own is a record in scans.jsonl (varnholt-scan:"
                  "varnholt 0640), an event at the exporter's destination, a HoneypotScan alert "
                  "in Alertmanager and one mail at the shipped route's localhost:25, and a section "
                  "of the daily page; disabled again, its exporters' instances stop with it",
                  lambda: scan_to_mail(c, low))

    fleet = os.path.exists(os.path.join(c.root, "usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so")) or bool(
        glob.glob(os.path.join(c.root, "usr/lib/*/rsyslog/imrelp.so")))
    if fleet and shutil.which("openssl"):
        fleet = check("a collector as docs/fleet.md sets it up (certificates from varnholt-fleet-certs, "
                      "rsyslog-collector.conf and its drop-in, the address 127.0.0.1): rsyslog listens on "
                      "127.0.0.1:%d alone" % COLLECTOR_PORT, lambda: collector_listens(c))
    else:
        fleet = False

    def stop_both():
        c.run("systemctl", "stop", "varnholt", "varnholt-export")
        for unit in ("varnholt", "varnholt-export"):
            show = sorted(c.run("systemctl", "show", "-p", "ActiveState,Result", unit).stdout.split())
            assert show == ["ActiveState=inactive", "Result=success"], "%s: %s" % (unit, show)
    check("systemctl stop varnholt varnholt-export: both inactive, result success", stop_both)

    ours = ids_of_ours(c)
    if banning:
        check("apt-get purge varnholt with the jail enabled: its files gone, the running fail2ban "
              "drops the jail and its bans and keeps sshd; restarted, it runs sshd alone",
              lambda: purge_keeps_fail2ban(c))
    else:
        check("apt-get purge varnholt", lambda: PURGED.append(c.run("apt-get", "purge", "-y", "varnholt")))
    check("after the purge: the relay guard's table, /etc/varnholt (the fleet's keys) and "
          "/var/log/varnholt are gone; the files the docs had copied are each named in one line",
          lambda: purge_named_the_copies(c, fleet, alerting))
    check("after the purge and the docs' undo steps: nothing of ours listens (no rsyslog listener "
          "on %d) and no file has the old users' or groups' numbers, which a later group could get"
          % COLLECTOR_PORT, lambda: nothing_left(c, fleet, ours))


def guard_kept_through_upgrade(c, deb_name):
    c.run("systemctl", "enable", "--now", "varnholt-relay-guard")
    assert "reject with tcp reset" in c.run("nft", "list", "table", "inet", "varnholt_relay").stdout

    def unit_state():
        return c.run("systemctl", "show", "-p", "InactiveEnterTimestampMonotonic", "-p",
                     "ActiveState", "varnholt-relay-guard").stdout.split()

    def reloads():
        return journal(c, "varnholt-relay-guard").count("Reloaded ")
    before, reloaded = unit_state(), reloads()
    # Runs until the table is gone, so it is still running afterwards only
    # if the table never left.
    poller = subprocess.Popen(
        ["nsenter", "-t", str(c.leader), "-a", "--", "/usr/bin/env", "-i", "PATH=" + PATH, "sh", "-c",
         "while nft list table inet varnholt_relay >/dev/null 2>&1; do :; done; echo gone"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        c.run("dpkg", "-i", PKG_MOUNT + "/" + deb_name)
        wait_for(lambda: reloads() > reloaded, "the guard's reload in its journal")
        assert poller.poll() is None, "the table left during the upgrade: %s" % poller.communicate()[0]
    finally:
        if poller.poll() is None:
            poller.kill()
        poller.wait()
    assert unit_state() == before, "the unit went through a stop: %s, was %s" % (unit_state(), before)
    assert "reject with tcp reset" in c.run("nft", "list", "table", "inet", "varnholt_relay").stdout


def config_ports(config):
    """The ports of a config.ini whose list ends with an empty entry, as the
    packaged one does."""
    text = config.decode("latin-1")
    return [int(p) % 65536 for p in text[26:].split("--")[0].split("-")[:-1] if p.strip().isdigit()]


JAIL = "/etc/fail2ban/jail.d/varnholt.conf"
SSHD_LOCAL = "/etc/fail2ban/jail.d/sshd.local"


def active(c, unit):
    return c.run("systemctl", "is-active", unit, check=False).stdout.strip()


def journal(c, unit):
    return c.run("journalctl", "-u", unit, "-o", "cat", "--no-pager").stdout


def jails(c):
    r = c.run("fail2ban-client", "status", check=False)
    found = re.search(r"Jail list:\s*(.*)", r.stdout)
    return sorted(j.strip() for j in found.group(1).split(",") if j.strip()) if r.returncode == 0 and found else None


def stock_fail2ban_fails(c):
    assert not os.path.exists(c.path("/var/log/auth.log")), "the root has /var/log/auth.log"
    c.run("systemctl", "restart", "fail2ban", check=False)
    wait_for(lambda: "Have not found any log file for sshd jail" in journal(c, "fail2ban"),
             "fail2ban's reason in its journal", timeout=30)
    wait_for(lambda: active(c, "fail2ban") != "active", "fail2ban ended")


def edit_jail(c, **settings):
    """The operator's edit of the packaged jail file: each setting given
    replaces its line, or is added at the end, in the file's one section."""
    text = c.read(JAIL).decode()
    for key, value in settings.items():
        line = "%s = %s" % (key, value)
        text, n = re.subn(r"(?m)^%s = .*$" % re.escape(key), line, text)
        if n == 0:
            text = text.rstrip("\n") + "\n" + line + "\n"
    c.write(JAIL, text.encode())


def shut_out(c, source, low, other):
    start = time.monotonic()
    while c.on_network(reachable_script(source, [low, other])).strip() != "00":
        assert time.monotonic() - start < 5, "%s not shut out within 5 s: %s" % (
            source, c.run("fail2ban-client", "status", "varnholt").stdout)
        time.sleep(0.1)


def readme_ban(c, low, config):
    # README, "Banning visitors": the sshd line, then the operator's edit
    # (this test's visitors come from 127.0.0.x, so ignoreip is narrowed).
    c.run("sh", "-c", "printf '[sshd]\\nbackend = systemd\\n' > " + SSHD_LOCAL)
    edit_jail(c, enabled="true", ignoreip="127.0.0.1", ignoreself="false")
    c.run("systemctl", "restart", "fail2ban")
    wait_for(lambda: jails(c) == ["sshd", "varnholt"], "fail2ban running jails sshd and varnholt", timeout=60)
    other = [p for p in config_ports(config) if p != low][0]
    c.on_network(visit_script("127.0.0.5", low, b"n"))
    shut_out(c, "127.0.0.5", low, other)
    assert c.on_network(reachable_script("127.0.0.6", [other])).strip() == "1", "127.0.0.6 shut out too"
    assert "127.0.0.5" in c.run("fail2ban-client", "status", "varnholt").stdout


def journal_ban(c, low, config):
    edit_jail(c, backend="systemd")
    c.run("systemctl", "restart", "fail2ban")
    wait_for(lambda: jails(c) == ["sshd", "varnholt"], "fail2ban with the jail on the journal", timeout=60)
    assert "_SYSTEMD_UNIT=varnholt.service" in c.run("fail2ban-client", "get", "varnholt", "journalmatch").stdout
    other = [p for p in config_ports(config) if p != low][0]
    c.on_network(visit_script("127.0.0.8", low, b"n"))
    shut_out(c, "127.0.0.8", low, other)
    # Not 127.0.0.6 again: its probe above was a visit too, banned since.
    assert c.on_network(reachable_script("127.0.0.9", [other])).strip() == "1", "127.0.0.9 shut out too"


def purge_keeps_fail2ban(c):
    assert jails(c) == ["sshd", "varnholt"], jails(c)
    r = c.run("apt-get", "purge", "-y", "varnholt")
    PURGED.append(r)
    for path in (JAIL, "/etc/fail2ban/filter.d/varnholt.conf", "/var/lib/varnholt"):
        assert not os.path.exists(c.path(path)), path + " left by the purge"
    said = r.stdout + r.stderr
    assert "names the jail varnholt" not in said and "reload failed" not in said, said
    assert jails(c) == ["sshd"], "after the purge, the running fail2ban has %s" % jails(c)
    ruleset = c.run("nft", "list", "ruleset").stdout
    assert not re.search(r"127\.0\.0\.[5689]\b", ruleset), "bans left in nftables: " + ruleset
    c.run("systemctl", "restart", "fail2ban")
    wait_for(lambda: jails(c) == ["sshd"], "fail2ban restarted with sshd alone", timeout=60)
    assert active(c, "fail2ban") == "active"


# --- a collector of a fleet, and what the purge leaves -------------------------

COLLECTOR_PORT = 20514
FLEET_CERTS = os.path.join(TREE, "packaging", "fleet", "varnholt-fleet-certs")
PURGED = []  # the purge's apt-get run


def collector_listens(c):
    """docs/fleet.md's collector steps, the certificates made here (the
    administration machine) and copied in."""
    with tempfile.TemporaryDirectory(prefix="varnholt-booted-pki-") as pki:
        env = dict(os.environ, FLEET_DIR="/etc/varnholt/fleet")
        for args in (["ca"], ["collector", "collector-1.example.net"], ["sensor", "sensor-01.example.net"]):
            subprocess.run(["sh", FLEET_CERTS, "-d", pki] + args, env=env, check=True, capture_output=True,
                           timeout=120)
        c.run("install", "-d", "-m", "0750", "/etc/varnholt/fleet")
        for name, inside, mode in (("ca.pem", "ca.pem", "0644"), ("sensors.conf", "sensors.conf", "0644"),
                                   ("collector-1.example.net.pem", "collector.pem", "0644"),
                                   ("collector-1.example.net.key", "collector.key", "0600")):
            with open(os.path.join(pki, name), "rb") as f:
                c.write("/etc/varnholt/fleet/" + inside, f.read())
            c.run("chmod", mode, "/etc/varnholt/fleet/" + inside)
    dropin = "/etc/systemd/system/rsyslog.service.d/varnholt-collector.conf"
    c.run("cp", EXAMPLES + "/rsyslog-collector.conf", "/etc/rsyslog.d/varnholt-collector.conf")
    c.run("install", "-D", "-m", "0644", EXAMPLES + "/rsyslog-collector.service.conf", dropin)
    # The operator's edit: this collector's address.
    text = c.read(dropin).decode()
    c.write(dropin, re.sub(r"(?m)^Environment=VARNHOLT_COLLECTOR_ADDRESS=.*$",
                           "Environment=VARNHOLT_COLLECTOR_ADDRESS=127.0.0.1", text).encode())
    c.run("systemctl", "daemon-reload")
    c.run("rsyslogd", "-N1")
    c.run("systemctl", "restart", "rsyslog")
    wait_for(lambda: COLLECTOR_PORT in c.listening(), "rsyslog listening on %d" % COLLECTOR_PORT, timeout=30)
    found = [(a, p) for proto, a, p, _ in listeners(c.leader) if p == COLLECTOR_PORT and proto == "tcp"]
    assert found == [("127.0.0.1", COLLECTOR_PORT)], found


def ids_of_ours(c):
    """The uids and gids of the package's users and groups, before the purge."""
    ids = {}
    for db, names in (("passwd", ("varnholt", "varnholt-scan")), ("group", ("varnholt", "varnholt-scan"))):
        for name in names:
            r = c.run("getent", db, name, check=False)
            if r.returncode == 0:
                ids["%s %s" % (db, name)] = int(r.stdout.split(":")[2])
    return ids


def purge_named_the_copies(c, fleet, alerting):
    assert PURGED, "the purge did not run"
    said = PURGED[0].stdout + PURGED[0].stderr
    r = c.run("nft", "list", "table", "inet", "varnholt_relay", check=False)
    assert r.returncode != 0, "the relay guard's table is left: " + r.stdout
    for path in ("/etc/varnholt", "/var/log/varnholt", "/var/lib/varnholt"):
        assert not os.path.lexists(c.path(path)), path + " left by the purge"
    named = []
    if fleet:
        named += ["/etc/rsyslog.d/varnholt-collector.conf",
                  "/etc/systemd/system/rsyslog.service.d/varnholt-collector.conf"]
    if alerting:
        named += ["/etc/prometheus/alertmanager.yml", "/etc/prometheus/varnholt.tmpl"]
        if os.path.exists(c.path("/etc/prometheus/varnholt-rules.yml")):
            named += ["/etc/prometheus/prometheus.yml", "/etc/prometheus/varnholt-rules.yml"]
    for path in named:
        lines = [line for line in said.splitlines() if line.startswith("varnholt: %s " % path)]
        assert len(lines) == 1, "the purge named %s %d times: %s" % (path, len(lines), said)


def nothing_left(c, fleet, ours):
    if fleet:
        # docs/fleet.md, "Taking it away", on a collector.
        c.run("rm", "/etc/rsyslog.d/varnholt-collector.conf",
              "/etc/systemd/system/rsyslog.service.d/varnholt-collector.conf")
        c.run("systemctl", "daemon-reload")
        c.run("systemctl", "restart", "rsyslog")
        wait_for(lambda: active(c, "rsyslog") == "active", "rsyslog running without the fleet")
    ports = {p for _, _, p, unit in listeners(c.leader) if "varnholt" in unit}
    assert not ports, "our units still listen on %s" % sorted(ports)
    assert COLLECTOR_PORT not in c.listening(), "something listens on %d" % COLLECTOR_PORT
    # No file of the purged users' or groups' numbers: a user or group
    # made later with one of them would own it.
    uids = sorted({v for k, v in ours.items() if k.startswith("passwd")})
    gids = sorted({v for k, v in ours.items() if k.startswith("group")})
    expr = []
    for flag, ids in (("-uid", uids), ("-gid", gids)):
        for n in ids:
            expr += (["-o"] if expr else []) + [flag, str(n)]
    assert expr, "no users or groups of ours were found before the purge"
    r = c.run("find", "/", "-xdev", "(", "-path", "/proc", "-o", "-path", "/sys", "-o", "-path", PKG_MOUNT,
              ")", "-prune", "-o", "(", *expr, ")", "-print", check=False, timeout=300)
    left = r.stdout.split()
    assert not left, "files with the purged ids %s: %s" % (ours, left[:20])


# --- alerts and metrics, as the README sets them up --------------------------

EXAMPLES = "/usr/share/doc/varnholt/examples"
ALERT_METRICS = "127.0.0.1:9470"
EXPORT_METRICS = "127.0.0.1:9471"


def fetch_script(url):
    return ("import urllib.request\n"
            "print(urllib.request.urlopen(%r, timeout=10).read().decode())\n" % url)


def fetch(c, url):
    try:
        return c.on_network(fetch_script(url))
    except AssertionError:
        return None


def stock_alertmanager_fails(c):
    c.run("cp", EXAMPLES + "/alertmanager.yml", EXAMPLES + "/varnholt.tmpl", "/etc/prometheus/")
    assert c.read("/etc/default/prometheus-alertmanager").decode().count('\nARGS=""') == 1
    c.run("systemctl", "restart", "prometheus-alertmanager", check=False)
    wait_for(lambda: "No private IP address found" in journal(c, "prometheus-alertmanager"),
             "Alertmanager's reason in its journal", timeout=30)
    assert 9093 not in c.listening(), "Alertmanager listens all the same"


def readme_alerts(c, low):
    # README, "Alerts by mail or chat", the sed line as written there.
    c.run("sh", "-c", "sed -i 's|^ARGS=.*|ARGS=\"--web.listen-address=127.0.0.1:9093 "
          "--cluster.listen-address=\"|' /etc/default/prometheus-alertmanager")
    c.run("systemctl", "reset-failed", "prometheus-alertmanager", check=False)
    c.run("systemctl", "restart", "prometheus-alertmanager")
    wait_for(lambda: fetch(c, "http://127.0.0.1:9093/-/ready") is not None, "Alertmanager ready", timeout=60)
    c.write("/etc/default/varnholt-alert",
            ("VARNHOLT_ALERT_TO=alertmanager://127.0.0.1:9093\nVARNHOLT_ALERT_RESOLVE_AFTER=5m\n"
             "VARNHOLT_ALERT_SENSOR=booted\nVARNHOLT_ALERT_METRICS=\n").encode())
    c.run("systemctl", "enable", "--now", "varnholt-alert")
    c.on_network(visit_script("127.0.0.1", low, b"n"))

    def alerted():
        text = fetch(c, "http://127.0.0.1:9093/api/v2/alerts")
        return text and any(a["labels"].get("sensor") == "booted" and
                            a["labels"].get("destination_port") == str(low) for a in json.loads(text))
    wait_for(alerted, "the visit as an alert in Alertmanager", timeout=30)
    assert active(c, "varnholt-alert") == "active"


def readme_metrics(c, low):
    # README, "Metrics": Prometheus on loopback, the shipped configuration
    # as prometheus.yml, the alerts service's endpoint.
    c.run("sh", "-c", "sed -i 's|^ARGS=.*|ARGS=\"--web.listen-address=127.0.0.1:9090\"|' /etc/default/prometheus")
    c.run("cp", EXAMPLES + "/prometheus-varnholt.yml", "/etc/prometheus/prometheus.yml")
    c.run("cp", EXAMPLES + "/varnholt-rules.yml", "/etc/prometheus/")
    text = c.read("/etc/default/varnholt-alert").decode()
    c.write("/etc/default/varnholt-alert", re.sub(r"(?m)^VARNHOLT_ALERT_METRICS=.*$",
                                                   "VARNHOLT_ALERT_METRICS=" + ALERT_METRICS, text).encode())
    c.run("systemctl", "restart", "prometheus", "varnholt-alert")
    # The counters start at each start of the exporter: a visit it reads
    # from now on.
    wait_for(lambda: fetch(c, "http://%s/metrics" % ALERT_METRICS) is not None, "the alerts service's metrics")
    c.on_network(visit_script("127.0.0.1", low, b"n"))

    def value(query):
        text = fetch(c, "http://127.0.0.1:9090/api/v1/query?query=" + urllib.parse.quote(query))
        result = json.loads(text)["data"]["result"] if text else []
        return float(result[0]["value"][1]) if result else None
    wait_for(lambda: (value('sum(varnholt_events_total{action="connect"})') or 0) >= 1,
             "Prometheus's count of the visits", timeout=60)
    assert value('up{job="varnholt"}') == 1
    rules = fetch(c, "http://127.0.0.1:9090/api/v1/rules") or ""
    assert "VarnholtExportStalled" in rules, rules[:300]

# --- the scan watcher, carried by the package ----------------------------------

SCANS = "/var/lib/varnholt-scan/scans.jsonl"
SENSOR_ADDR = "192.0.2.1"
SCANNER_ADDR = "192.0.2.2"
SCAN_WAIT = 300  # a scan's record comes once its source has been quiet for a while


def scan_tools_missing():
    if shutil.which("nmap", path=PATH) is None:
        return "nmap is not installed here"
    if shutil.which("ip", path=PATH) is None:
        return "ip is not installed here"
    if alert_engines.SMTP_PYTHON is None:
        return "python3-aiosmtpd is not installed here"
    return None


class ScanClient:
    """A network namespace of the test's own, joined to the booted root by a
    veth pair (documentation addresses): the scanner. Removing the namespace
    takes the pair with it."""

    def __init__(self, c):
        self.name = "vhb%d-scan" % os.getpid()
        self.made = False
        self.c = c

    def __enter__(self):
        def ip(*argv):
            subprocess.run(["ip"] + list(argv), check=True, capture_output=True, timeout=30, env={"PATH": PATH})
        ip("netns", "add", self.name)
        self.made = True
        ip("-n", self.name, "link", "set", "lo", "up")
        ip("-n", self.name, "link", "add", "eth0", "type", "veth", "peer", "name", "vh0", "netns",
           str(self.c.leader))
        ip("-n", self.name, "addr", "add", SCANNER_ADDR + "/24", "dev", "eth0")
        ip("-n", self.name, "link", "set", "eth0", "up")
        for argv in (["ip", "addr", "add", SENSOR_ADDR + "/24", "dev", "vh0"], ["ip", "link", "set", "vh0", "up"]):
            subprocess.run(["nsenter", "-t", str(self.c.leader), "-n", "--"] + argv, check=True,
                           capture_output=True, timeout=30, env={"PATH": PATH})
        return self

    def nmap(self, *args):
        return subprocess.run(["ip", "netns", "exec", self.name, "nmap"] + list(args) + [SENSOR_ADDR],
                              capture_output=True, text=True, timeout=180, env={"PATH": PATH})

    def __exit__(self, *exc):
        if self.made:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30, env={"PATH": PATH})


class MailCatcher:
    """aiosmtpd in the root's network on 127.0.0.1:25, where the shipped
    alertmanager.yml sends its mail (the operator's MTA), into a maildir of
    this machine."""

    def __init__(self, c):
        self.c = c
        self.dir = tempfile.mkdtemp(prefix="varnholt-booted-mail-")
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["nsenter", "-t", str(self.c.leader), "-n", "--", alert_engines.SMTP_PYTHON,
                                      "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:25", "-c",
                                      "aiosmtpd.handlers.Mailbox", os.path.join(self.dir, "mail")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            assert self.proc.poll() is None, "aiosmtpd ended at start"
            return 25 in self.c.listening()
        wait_for(listening, "the mail catcher on 127.0.0.1:25")
        return self

    def messages(self):
        new = os.path.join(self.dir, "mail", "new")
        out = []
        for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
            with open(os.path.join(new, name), "rb") as f:
                out.append(email.message_from_bytes(f.read()))
        return out

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def mail_text(message):
    parts = message.walk() if message.is_multipart() else [message]
    body = "".join(p.get_payload(decode=True).decode("utf-8", "replace") for p in parts
                   if p.get_content_type() == "text/plain")
    return str(message["Subject"]) + "\n" + body


def scan_to_mail(c, low):
    # The alerts and SIEM exporters are configured and enabled (the checks
    # above): the operator's one step is the watcher's.
    # The localhost of the shipped smarthost: a debootstrap root has no
    # /etc/hosts, an installed Debian has these lines.
    if not os.path.exists(c.path("/etc/hosts")):
        c.write("/etc/hosts", b"127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")
    # Wanted by their services already, held back by the watcher's
    # missing link: skipped, not failed.
    for unit in ("varnholt-alert-scans", "varnholt-export-scans"):
        show = sorted(c.run("systemctl", "show", "-p", "ActiveState,ConditionResult", unit).stdout.split())
        assert show == ["ActiveState=inactive", "ConditionResult=no"], "%s before the watcher: %s" % (unit, show)
    with MailCatcher(c) as mail, ScanClient(c) as client:
        c.run("systemctl", "enable", "--now", "varnholt-scan")
        wait_for(lambda: "watching with table" in journal(c, "varnholt-scan"), "the watcher's start line", timeout=60)
        for unit in ("varnholt-alert-scans", "varnholt-export-scans"):
            wait_for(lambda: active(c, unit) == "active", unit + " started with the watcher")
        r = client.nmap("-sS", "-Pn", "-n", "--max-retries", "0", "-p", "20-60,%d" % low)
        assert r.returncode == 0, "nmap: " + r.stderr

        def scan_records():
            try:
                lines = c.read(SCANS).decode().splitlines()
            except OSError:
                return []
            return [json.loads(x) for x in lines if json.loads(x).get("source", {}).get("ip") == SCANNER_ADDR]
        wait_for(scan_records, "the scan's record in " + SCANS, timeout=SCAN_WAIT)
        for path, want in ((SCANS, "varnholt-scan varnholt 640"),
                           (os.path.dirname(SCANS), "varnholt-scan varnholt 750")):
            got = c.run("stat", "-c", "%U %G %a", path).stdout.strip()
            assert got == want, "%s: %s" % (path, got)

        wait_for(lambda: b'"ip":"%s"' % SCANNER_ADDR.encode() in c.read(EVENTS),
                 "the scan at the exporter's destination " + EVENTS)

        def alerted():
            text = fetch(c, "http://127.0.0.1:9093/api/v2/alerts")
            return text and any(a["labels"].get("alertname") == "HoneypotScan" and
                                a["labels"].get("source_ip") == SCANNER_ADDR for a in json.loads(text))
        wait_for(alerted, "the HoneypotScan alert in Alertmanager", timeout=60)

        def scan_mails():
            return [m for m in mail.messages() if SCANNER_ADDR in mail_text(m)]
        try:
            wait_for(scan_mails, "the scan's mail at 127.0.0.1:25", timeout=120)
        except AssertionError as e:
            said = [x for x in journal(c, "prometheus-alertmanager").splitlines() if "email" in x][-3:]
            raise AssertionError("%s (%d other mails; Alertmanager: %s)" % (e, len(mail.messages()), said))
        mails = scan_mails()
        assert len(mails) == 1, "%d mails about %s: %s" % (len(mails), SCANNER_ADDR,
                                                           [str(m["Subject"]) for m in mails])
        c.run("systemctl", "start", "varnholt-report")
        page = c.read("/var/lib/varnholt/report.html").decode("utf-8", "replace")
        assert "Scans" in page and SCANNER_ADDR in page, "the daily page has no scans section with the scanner"

        c.run("systemctl", "disable", "--now", "varnholt-scan")
        for unit in ("varnholt-alert-scans", "varnholt-export-scans"):
            wait_for(lambda: active(c, unit) != "active", unit + " stopped with the watcher")
        assert active(c, "varnholt-alert") == "active", "varnholt-alert stopped with the watcher"


def collector_alerts(c):
    # The merged file as the collector's rsyslog (root, fileGroup and
    # dirGroup varnholt) leaves it, then the one setting.
    merged = "/var/log/varnholt/events.jsonl"
    event = {"@timestamp": time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime()),
             "event": {"kind": "event", "category": ["network", "intrusion_detection"],
                       "type": ["connection", "start"], "action": "connect",
                       "dataset": "varnholt.connection"},
             "source": {"ip": "192.0.2.79"}, "destination": {"port": 23},
             "observer": {"hostname": "sensor-07.example.net", "type": "honeypot",
                          "product": "Varnholt", "version": "1.0"},
             "log": {"file": {"path": "log.log"}, "offset": 0}, "message": "a collector's event"}
    c.run("install", "-d", "-o", "root", "-g", "varnholt", "-m", "0750", "/var/log/varnholt")
    c.write(merged, (json.dumps(event, separators=(",", ":")) + "\n").encode())
    c.run("chown", "root:varnholt", merged)
    c.run("chmod", "0640", merged)
    text = c.read("/etc/default/varnholt-alert").decode()
    c.write("/etc/default/varnholt-alert", (text + "VARNHOLT_ALERT_LOG=%s\n" % merged).encode())
    c.run("systemctl", "restart", "varnholt-alert")

    def alerted():
        text = fetch(c, "http://127.0.0.1:9093/api/v2/alerts")
        return text and any(a["labels"].get("sensor") == "sensor-07.example.net" and
                            a["labels"].get("source_ip") == "192.0.2.79" for a in json.loads(text))
    wait_for(alerted, "the collector's event as an alert in Alertmanager", timeout=30)
    assert active(c, "varnholt-alert") == "active"
    owner = c.run("stat", "-c", "%U", "/var/lib/varnholt/alert.state").stdout.strip()
    assert owner == "varnholt", "alert.state belongs to " + owner


if __name__ == "__main__":
    sys.exit(main())
