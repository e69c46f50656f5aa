"""A fleet of sensors and a collector made of the shipped pieces: the
certificate helper (packaging/fleet/varnholt-fleet-certs), the example
configurations (examples/rsyslog-sensor.conf, rsyslog-collector.conf, and
the collector's rsyslog.service drop-in rsyslog-collector.service.conf,
whose command runs before each start of the collector) and the sensor's
relay guard (packaging/linux/varnholt-relay-guard.nft, loaded
by the commands of its unit), with their paths, names and addresses
replaced by a test's own. Used by the fleet test and by the collector
benchmark.

Each rsyslogd gets a directory of its own with a main configuration that
sets its work directory and includes the shipped file; it loads no input
of the system's own logging (no imuxsock, no imjournal), so it never
touches /dev/log or the journal. As root it runs as nobody."""

import ctypes
import grp
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time

import harness as h
from test_export_syslog import HAVE_RELP, RSYSLOGD

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
CERTS_HELPER = os.path.join(REPO, "packaging", "fleet", "varnholt-fleet-certs")
SENSOR_CONF = os.path.join(REPO, "examples", "rsyslog-sensor.conf")
COLLECTOR_CONF = os.path.join(REPO, "examples", "rsyslog-collector.conf")
COLLECTOR_DROPIN = os.path.join(REPO, "examples", "rsyslog-collector.service.conf")
GUARD_UNIT = os.path.join(REPO, "packaging", "linux", "varnholt-relay-guard.service.in")
GUARD_RULES = os.path.join(REPO, "packaging", "linux", "varnholt-relay-guard.nft")
# A Python that every user may run (not one under root's home).
PYTHON = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin") or "python3"

# The names in the shipped files.
SHIPPED_SENSOR = "sensor-01.example.net"
COLLECTOR_NAME = "collector-1.example.net"
FAILOVER_NAME = "collector-2.example.net"
SHIPPED_COLLECTOR_PORT = 20514
SHIPPED_EXPORTER_PORT = 601

MISSING_REASON = ("rsyslogd is not installed" if RSYSLOGD is None
                  else None if HAVE_RELP else "rsyslog's RELP modules (rsyslog-relp) are not installed")
if MISSING_REASON is None and shutil.which("openssl") is None:
    MISSING_REASON = "openssl is not installed"


def replace_all(text, replacements, what):
    """text with each (old, new) replaced; an old that is absent is a
    shipped file that no longer fits this harness, and fails loudly."""
    for old, new in replacements:
        if old not in text:
            raise AssertionError("%s: %r not found" % (what, old))
        text = text.replace(old, new)
    return text


def certs(pki, *args, base_port=None, fleet_dir=None):
    """Runs the certificate helper on pki; returns its standard output."""
    env = dict(os.environ)
    env["FLEET_DIR"] = fleet_dir or pki
    if base_port is not None:
        env["FLEET_BASE_PORT"] = str(base_port)
    r = subprocess.run(["sh", CERTS_HELPER, "-d", pki] + list(args), env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("varnholt-fleet-certs %s: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout.decode()


def make_pki(pki, sensors, base_port):
    """A fleet CA, the collector's certificate (installed as collector.pem
    and collector.key, as the README says) and one per sensor, with their
    listeners in pki/sensors.conf. Returns {sensor: collector port}."""
    certs(pki, "ca")
    certs(pki, "collector", COLLECTOR_NAME)
    for ext in ("pem", "key"):
        shutil.copy(os.path.join(pki, "%s.%s" % (COLLECTOR_NAME, ext)),
                    os.path.join(pki, "collector." + ext))
    certs(pki, "sensor", *sensors, base_port=base_port)
    return sensor_ports(pki)


def sensor_ports(pki):
    ports = {}
    with open(os.path.join(pki, "sensors.conf")) as f:
        for line in f:
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            ports[fields["name"].strip('"')] = int(fields["port"].strip('"'))
    return ports


def collector_config(pki, out):
    """The shipped collector configuration reading certificates and
    sensors.conf from pki and writing its files under out, with the group
    of whoever runs the programs (nobody's as root) in place of varnholt."""
    with open(COLLECTOR_CONF) as f:
        text = f.read()
    user = nobody()
    group = grp.getgrgid(user.pw_gid if user else os.getgid()).gr_name
    return replace_all(text, [("/etc/varnholt/fleet", pki), ("/var/log/varnholt", out),
                              ('Group="varnholt"', 'Group="%s"' % group)], COLLECTOR_CONF)


def unit_command(path, key, replacements=()):
    """The one KEY= command line of the unit file or drop-in at path as an
    argument list, with systemd's "$$" read as "$", each (old, new) of
    replacements made, and a leading "-" (failure ignored) taken off."""
    with open(path) as f:
        found = re.findall(r"^%s=(.*)$" % key, f.read(), re.M)
    if len(found) != 1:
        raise AssertionError("%s: %d %s lines" % (path, len(found), key))
    line = replace_all(found[0], list(replacements), path) if replacements else found[0]
    return shlex.split(line.lstrip("-").replace("$$", "$"))


def collector_environment(address):
    """The environment that the collector's drop-in gives rsyslog, with
    the address its listeners bind replaced by address."""
    with open(COLLECTOR_DROPIN) as f:
        found = re.findall(r"^Environment=VARNHOLT_COLLECTOR_ADDRESS=(\S+)$", f.read(), re.M)
    if len(found) != 1:
        raise AssertionError("%s: %d VARNHOLT_COLLECTOR_ADDRESS settings" % (COLLECTOR_DROPIN, len(found)))
    return {"VARNHOLT_COLLECTOR_ADDRESS": address}


FLEET_DOC = os.path.join(REPO, "docs", "fleet.md")
DOC_SENSORS = "{ 192.0.2.21, 192.0.2.22 }"


def collector_firewall(addresses):
    """docs/fleet.md's nftables table for a collector, admitting only the
    given sensor addresses to its listeners."""
    with open(FLEET_DOC) as f:
        found = re.search(r"^    table inet varnholt_collector \{\n(?:    .*\n|\n)*?    \}\n", f.read(), re.M)
    if found is None:
        raise AssertionError("%s: no table inet varnholt_collector" % FLEET_DOC)
    text = "\n".join(line[4:] for line in found.group(0).splitlines()) + "\n"
    return replace_all(text, [(DOC_SENSORS, "{ %s }" % ", ".join(addresses))], FLEET_DOC)


def collector_mend(out):
    """The collector drop-in's command run before rsyslog starts, for the
    files under out."""
    return unit_command(COLLECTOR_DROPIN, "ExecStartPre", [("/var/log/varnholt", out)])


def sensor_config(name, pki, spool, exporter_port, collector, failover):
    """The shipped sensor configuration for sensor name: its certificate
    and key in pki, its queue in spool, the exporter's port, and
    collector and failover as (address, port)."""
    with open(SENSOR_CONF) as f:
        text = f.read()
    return replace_all(text, [
        ("/etc/varnholt/fleet/%s." % SHIPPED_SENSOR, "%s/%s." % (pki, name)),
        ("/etc/varnholt/fleet", pki),
        ("/var/spool/rsyslog", spool),
        ('port="%d"' % SHIPPED_EXPORTER_PORT, 'port="%d"' % exporter_port),
        ('target="%s" port="%d"' % (COLLECTOR_NAME, SHIPPED_COLLECTOR_PORT),
         'target="%s" port="%d"' % collector),
        ('target="%s" port="%d"' % (FAILOVER_NAME, SHIPPED_COLLECTOR_PORT),
         'target="%s" port="%d"' % failover),
    ], SENSOR_CONF)


def nobody():
    return pwd.getpwnam("nobody") if os.geteuid() == 0 else None


def give_to_nobody(path):
    """As root: path and everything in it belong to nobody, who runs the
    test's programs."""
    user = nobody()
    if user is None:
        return
    for root, dirs, files in os.walk(path):
        os.chown(root, user.pw_uid, user.pw_gid)
        for name in files:
            os.chown(os.path.join(root, name), user.pw_uid, user.pw_gid)


def as_nobody(argv):
    """argv run as nobody (when we are root), with no supplementary group."""
    user = nobody()
    if user is None:
        return list(argv)
    return as_user(argv, user.pw_uid, user.pw_gid)


def as_user(argv, uid, gid):
    """argv run as uid:gid (we are root), with no supplementary group."""
    if argv[:1] == ["setpriv"]:  # capabilities to keep across the change of user
        return ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups"] + list(argv[1:])
    return ["setpriv", "--reuid", str(uid), "--regid", str(gid), "--clear-groups", "--"] + list(argv)


def unlisted_uid():
    """A uid that no account has: a local user with no rights of any kind."""
    return next(u for u in range(64000, 65000) if not _has_account(u))


def _has_account(uid):
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


def in_netns(netns, argv, user=None, bind_low=False):
    """argv in network namespace netns (None: here), as nobody or as user
    (uid, gid); with bind_low, allowed to listen on a port below 1024, as
    rsyslog (root on Debian) is. ip netns exec and setpriv both exec, so
    the process started is the program itself."""
    if bind_low and os.geteuid() == 0:
        user = user or (nobody().pw_uid, nobody().pw_gid)
        argv = ["setpriv", "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
                "--"] + list(argv)
    return ((["ip", "netns", "exec", netns] if netns else [])
            + (as_user(argv, *user) if user else as_nobody(argv)))


def guard_commands(port, user):
    """The relay guard's unit commands (ExecStartPre, ExecStart, ExecReload,
    ExecStop) as argument lists, with its port and user set to port and
    user and its rules file the repository's: {"check": argv, "start":
    argv, "reload": argv, "stop": argv}. The check reads the port from its
    environment, as the unit's, so it is run with env."""
    commands = {}
    for key, name in (("ExecStartPre", "check"), ("ExecStart", "start"), ("ExecReload", "reload"),
                      ("ExecStop", "stop")):
        argv = ["env", "VARNHOLT_RELAY_PORT=%d" % port] if key == "ExecStartPre" else []
        argv += [arg.replace("${VARNHOLT_RELAY_PORT}", str(port))
                .replace("${VARNHOLT_RELAY_USER}", str(user))
                .replace("@PKGDATADIR@/relay-guard.nft", GUARD_RULES)
                for arg in unit_command(GUARD_UNIT, key)]
        if any("${" in arg or "@" in arg for arg in argv):
            raise AssertionError("%s: %s left unset in %r" % (GUARD_UNIT, key, argv))
        commands[name] = argv
    return commands


_CLONE_NEWNET = 0x40000000


def call_in_netns(netns, fn, *args):
    """fn(*args) on a thread of its own that has entered the network
    namespace netns (as ip netns names it), so that every socket fn makes
    belongs there, whichever thread uses it later: a server bound on that
    namespace's loopback, or a client that reaches it. As root. Returns
    what fn returns, or raises what it raised."""
    libc = ctypes.CDLL(None, use_errno=True)
    outcome = {}

    def run():
        try:
            fd = os.open(os.path.join("/run/netns", netns), os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, _CLONE_NEWNET) != 0:
                    errno = ctypes.get_errno()
                    raise OSError(errno, "setns %s: %s" % (netns, os.strerror(errno)))
            finally:
                os.close(fd)
            outcome["value"] = fn(*args)
        except BaseException as e:  # handed to the caller's thread
            outcome["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def run_in_netns_as_root(netns, argv):
    """argv as root in netns: (exit code, output)."""
    r = subprocess.run(["ip", "netns", "exec", netns] + list(argv), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


# Connects to HOST PORT. With HOSTNAME and EVENT also given, it then sends
# a RELP open and one syslog frame of the exporter's form carrying EVENT
# under HOSTNAME, and closes. Prints one word: refused (the connection
# was), acknowledged (the syslog frame was, "200 OK"), connected (nothing
# to send), or what else happened.
RELP_CLIENT = r"""
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
def frame(txnr, command, data):
    return b"%d %s %d%s\n" % (txnr, command, len(data), b" " + data if data else b"")
def answer(s):
    got = b""
    while b"\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    return got
try:
    s = socket.create_connection((host, port), timeout=10)
except ConnectionRefusedError:
    print("refused")
    sys.exit(0)
except OSError as e:
    print("failed: %r" % e)
    sys.exit(0)
if len(sys.argv) < 5:
    print("connected")
    sys.exit(0)
try:
    s.sendall(frame(1, b"open", b"relp_version=0\nrelp_software=forger\ncommands=syslog"))
    opened = answer(s)
    if not (opened.startswith(b"1 rsp ") and b" 200 OK" in opened):
        print("open not taken")
        sys.exit(0)
    msg = b"<134>1 2026-03-04T05:06:07+00:00 %s varnholt - connect - %s" % (
        sys.argv[3].encode(), sys.argv[4].encode())
    s.sendall(frame(2, b"syslog", msg))
    print("acknowledged" if answer(s).startswith(b"2 rsp 6 200 OK") else "not acknowledged")
    s.sendall(frame(3, b"close", b""))
except OSError as e:
    print("failed: %r" % e)
"""


def relp_client(netns, user, host, port, hostname=None, event=None):
    """RELP_CLIENT's word, run in netns as user ((uid, gid); None: nobody)."""
    argv = [PYTHON, "-c", RELP_CLIENT, host, str(port)]
    if event is not None:
        argv += [hostname, json.dumps(event, separators=(",", ":"))]
    r = subprocess.run(in_netns(netns, argv, user), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    return (r.stdout + r.stderr).decode("utf-8", "replace").strip()


class Rsyslogd:
    """rsyslogd in directory dir with the given configuration text,
    optionally in a network namespace, with the command before_start (an
    argument list) run as root before each start, as a unit's
    ExecStartPre."""

    def __init__(self, dir, config, netns=None, before_start=None, bind_low=False, env=None):
        self.dir = dir
        self.netns = netns
        self.env = dict(os.environ, **(env or {}))
        self.bind_low = bind_low
        self.before_start = before_start
        os.makedirs(dir, exist_ok=True)
        self.conf = os.path.join(dir, "rsyslog.conf")
        self.shipped = os.path.join(dir, "shipped.conf")
        with open(self.shipped, "w") as f:
            f.write(config)
        with open(self.conf, "w") as f:
            f.write('global(workDirectory="%s")\n'
                    'module(load="impstats" interval="1" format="json" log.file="%s/stats"'
                    ' log.syslog="off" resetCounters="off")\n'
                    'include(file="%s")\n' % (dir, dir, self.shipped))
        self.proc = None
        self.starts = 0
        self.err = None

    def validate(self):
        """rsyslogd -N1 on the configuration: (exit code, output)."""
        r = subprocess.run([RSYSLOGD, "-N1", "-f", self.conf], capture_output=True, timeout=60)
        return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")

    def start(self):
        if self.err is not None:
            self.err.close()
        self.starts += 1
        self.err = open(os.path.join(self.dir, "stderr-%d" % self.starts), "wb")
        if self.before_start:
            r = subprocess.run(self.before_start, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
            if r.returncode != 0:
                raise AssertionError("%s: %s" % (self.before_start, r.stderr.decode()))
        give_to_nobody(self.dir)
        self.proc = subprocess.Popen(
            in_netns(self.netns, [RSYSLOGD, "-n", "-f", self.conf,
                                  "-i", os.path.join(self.dir, "rsyslogd.pid")],
                     bind_low=self.bind_low),
            cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL, stdout=self.err, stderr=self.err)
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """Ends it at once, as a crash would."""
        if self.running():
            self.proc.kill()
            self.proc.wait(10)

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        if self.err is not None:
            self.err.close()
            self.err = None

    def said(self, limit=3000):
        """What it wrote on standard error, over all its starts."""
        out = b""
        for n in range(1, self.starts + 1):
            try:
                with open(os.path.join(self.dir, "stderr-%d" % n), "rb") as f:
                    out += f.read()[-limit:]
            except OSError:
                pass
        return out.decode("utf-8", "replace")

    def queues(self):
        """{queue name: its latest impstats counters}."""
        latest = {}
        try:
            with open(os.path.join(self.dir, "stats")) as f:
                for line in f:
                    start = line.find("{")
                    try:
                        obj = json.loads(line[start:]) if start >= 0 else {}
                    except ValueError:
                        continue
                    if obj.get("origin") == "core.queue":
                        latest[obj["name"]] = obj
        except OSError:
            pass
        return latest

    def stats(self, name, counter):
        """The latest value of an impstats counter of object name, or None."""
        value = None
        try:
            with open(os.path.join(self.dir, "stats")) as f:
                for line in f:
                    start = line.find("{")
                    if start < 0:
                        continue
                    try:
                        obj = json.loads(line[start:])
                    except ValueError:
                        continue
                    if obj.get("name") == name and counter in obj:
                        value = obj[counter]
        except OSError:
            pass
        return value


def generated_log(count, prefix):
    """count records with source addresses prefix.X.Y (prefix: two
    octets), connects and disconnects mixed: ([record bytes], the
    addresses)."""
    parts, addrs = [], set()
    for i in range(count):
        addr = "%s.%d.%d" % (prefix, (i // 250) % 250 + 1, i % 250 + 1)
        addrs.add(addr)
        # A past year: as alerts they arrive resolved and page nobody.
        stamp = (2025, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 13) % 60)
        if i % 3 == 2:
            text = h.DISCONNECT_FORMAT % ((addr,) + stamp)
        else:
            text = h.CONNECT_FORMAT % ((addr, 1 + (i * 37) % 65535) + stamp)
        parts.append(text.replace("\n", "\r\n").encode("gbk"))
    return parts, addrs


def wait_until(predicate, timeout, what, pause=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(pause)
