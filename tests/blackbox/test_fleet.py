"""A small fleet in network namespaces, made of the shipped pieces: sensors
each running the decoy, the exporter (--follow --state, to RELP on its own
loopback) and rsyslog with the shipped sensor configuration; one collector
with the shipped collector configuration; certificates from the shipped
helper; a bridge of the test's own between them, in a namespace of its
own, so that nothing reaches the host's network.

Under load (visitors at every sensor, a burst of 20 000 events appended to
one sensor's log.log within about a second), the collector killed (-9)
in the middle of the burst and started again, and some sensors cut off
from it by nftables for 15 s, every event of every sensor arrives under
that sensor's name, no queue drops an event and the collector holds none
only in memory; a sensor
with a certificate of another CA and one whose name is not permitted are
refused, none of their events stored; and a capture on the bridge holds
none of the events in clear text.

At the collector, an exporter as the alerts service runs there follows
the merged events.jsonl into a real Alertmanager (the shipped
alertmanager.yml, one node on the collector's loopback, its receiver a
webhook server there too), and dies and comes back with the collector's
rsyslog: every visit is an alert under its sensor's authenticated name,
one notification per sensor and visitor, nothing there reachable from a
sensor.

Two forgeries on a sensor, whose relay guard (the shipped nftables rules,
loaded by its unit's commands) keeps the loopback RELP port to the
exporter's user (here nobody, as every program of the test): another
local user's RELP open and event are refused at connect and appear
nowhere at the collector; an event that came the exporter's way (from
the exporter's user) but claims another observer.hostname is stored
under the sensor's authenticated name, in its file and the merged file,
reported under that name by varnholt-report, and noted in misnamed.log.
A second, short test loads and stops the guard alone: its port only, for
its user only, on IPv4 and IPv6 loopback, and no table but its own
touched.

Size: VARNHOLT_FLEET_SIZE=full runs 20 sensors with 500 visitors each;
VARNHOLT_FLEET_SIZE=small a smaller one (see SIZES).
VARNHOLT_FLEET_KEEP=1 keeps the run's directory (logs, configurations,
capture) for a look afterwards. Needs root (namespaces,
nftables, tcpdump); the programs themselves run as nobody.

Environment: VARNHOLT_BIN, VARNHOLT_EXPORT_BIN, VARNHOLT_REPORT_BIN (see
harness.py)."""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import alert_engines as ae
import fleet_harness as fh
import harness as h
import report_harness as rh

SIZES = {
    # sensors, visitors per sensor, burst, sensors cut off
    "full": (20, 500, 20000, 5),
    "small": (8, 200, 20000, 3),
}
SIZE_NAME = os.environ.get("VARNHOLT_FLEET_SIZE", "full")
SENSORS, VISITORS, BURST, CUT = SIZES.get(SIZE_NAME, SIZES["small"])
CUT_SECONDS = 15.0
ARRIVAL_TIMEOUT = 240.0

SUBNET = "198.18.0."  # the benchmarking range: no real host has it
COLLECTOR_ADDR = SUBNET + "1"
FAILOVER_ADDR = SUBNET + "254"  # no one: the failover target is away all the time
VISITOR_ADDR = SUBNET + "2"
DECOY_PORT = 2323
ALERTS_METRICS_PORT = 9470  # the collector's namespace is the test's own: free
EXPORTER_PORT = fh.SHIPPED_EXPORTER_PORT  # each sensor has its own loopback
FIRST_COLLECTOR_PORT = fh.SHIPPED_COLLECTOR_PORT
DOMAIN = "fleet.test"


def sensor_name(i):
    return "sensor-%02d.%s" % (i, DOMAIN)


STOLEN = "sensor-stolen." + DOMAIN  # permitted; its certificate forged by another CA
INTRUDER = "intruder." + DOMAIN  # a certificate of the fleet CA, but not permitted

# The forgeries at a sensor's loopback port: by another local user (an
# address that must be stored nowhere), and by the exporter's user under a
# name not the sensor's (stored under the sensor's own, at an offset that
# no log.log of the test reaches).
FORGED_ADDR = "192.0.2.66"
MISNAMED_ADDR = "192.0.2.77"
MISNAMED_OFFSET = 10 ** 12
CLAIMED = "upper"


def forged_event(observer, addr, offset):
    """A connect event in the exporter's form, of now (so that it fires as
    an alert)."""
    return {
        "@timestamp": time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime()),
        "event": {"kind": "event", "category": ["network", "intrusion_detection"],
                  "type": ["connection", "start"], "action": "connect",
                  "dataset": "varnholt.connection"},
        "source": {"ip": addr}, "destination": {"port": 23},
        "observer": {"hostname": observer, "type": "honeypot", "product": "Varnholt"},
        "log": {"file": {"path": "log.log"}, "offset": offset},
        "message": "forged",
    }

# A visitor that reads the prompt and goes: one connect record each.
VISITOR_SCRIPT = r"""
import socket, sys, threading, time
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
failures = []
def visit_all(addr):
    start = time.monotonic()
    for n in range(count):
        delay = start + n * seconds / count - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        for attempt in range(20):
            try:
                with socket.create_connection((addr, port), timeout=30) as s:
                    got = 0
                    while got < 1024:
                        chunk = s.recv(1024 - got)
                        if not chunk:
                            break
                        got += len(chunk)
                    if got == 1024:
                        break
            except OSError:
                time.sleep(0.2)
        else:
            failures.append(addr)
threads = [threading.Thread(target=visit_all, args=(a,)) for a in sys.argv[4:]]
for t in threads: t.start()
for t in threads: t.join()
print("failed:", failures)
sys.exit(1 if failures else 0)
"""

IPV4_TEXT = re.compile(rb"(?<![0-9.])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?![0-9])")


def run(*argv, check=True):
    r = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    return r


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def _terminated(signum, frame):
    raise SystemExit("terminated by signal %d" % signum)


class Network:
    """Namespaces joined by a bridge in a namespace of its own; everything
    goes when the switch and the namespaces are deleted."""

    def __init__(self):
        self.prefix = "vhf%d-" % os.getpid()
        self.names = []
        self.switch = self.namespace("sw")
        run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", "br0", "up")
        self.links = 0

    def namespace(self, name):
        full = self.prefix + name
        run("ip", "netns", "add", full)
        self.names.append(full)
        run("ip", "-n", full, "link", "set", "lo", "up")
        return full

    def attach(self, name, addr):
        """A namespace with eth0 on the bridge at addr."""
        ns = self.namespace(name)
        self.links += 1
        port = "v%d" % self.links
        run("ip", "-n", self.switch, "link", "add", port, "type", "veth",
            "peer", "name", "eth0", "netns", ns)
        run("ip", "-n", self.switch, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        return ns

    def cut(self, ns, peer):
        """Drops every packet between ns and peer, on ns's link."""
        rules = ("table inet varnholt_cut {\n"
                 " chain out { type filter hook output priority 0; ip daddr %s drop; }\n"
                 " chain in { type filter hook input priority 0; ip saddr %s drop; }\n"
                 "}\n" % (peer, peer))
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules.encode(),
                       capture_output=True, timeout=30, check=True)

    def mend(self, ns):
        run("ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "varnholt_cut")

    def remove(self):
        for name in reversed(self.names):
            run("ip", "netns", "del", name, check=False)
        self.names = []


def can_make_namespaces():
    """None, or why this test cannot run here."""
    if os.geteuid() != 0:
        return "network namespaces, nftables and tcpdump need root"
    for tool in ("ip", "nft", "tcpdump", "setpriv"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    probe = "vhf%d-probe" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class CollectorAlertmanager(ae.Alertmanager):
    """The shipped alertmanager.yml on the collector's loopback, as one
    node, run as nobody in the collector's namespace, its receiver a
    webhook server on that loopback too: no sensor reaches either."""

    def __init__(self, ns):
        self.ns = ns
        # Made in the namespace, so it listens on the collector's loopback.
        self.webhook = fh.call_in_netns(ns, ae.Webhook).start()
        # group_interval outlasts the run: each group's first notification
        # is the one counted. No mail server listens on port 25 there; the
        # mail receiver's failures touch no webhook notification.
        super().__init__(ae.shipped_alertmanager_config(
            self.webhook.url, 25, group_wait="2s", group_interval="30m"))

    def start(self):
        fh.give_to_nobody(self.dir)
        self._start(fh.in_netns(self.ns, [
            ae.ALERTMANAGER, "--config.file=alertmanager.yml", "--storage.path=data",
            "--web.listen-address=127.0.0.1:%d" % self.port, "--cluster.listen-address=",
            "--log.level=warn"]))
        fh.call_in_netns(self.ns, ae._wait_http_ok, self.url + "/-/ready", self.proc,
                         "Alertmanager")
        return self

    def alerts(self, active=None):
        return fh.call_in_netns(self.ns, ae.Alertmanager.alerts, self, active)

    def close(self):
        super().close()
        self.webhook.close()


ALERTS_SKIP_REASON = ae.skip_reason("alertmanager")

# A fleet's sensors run rsyslog, so they are Linux machines; Windows
# sensors reach it through a Linux relay (docs/fleet.md).
SKIP_REASON = (("a fleet's sensors are Linux machines: not run under " + h.TARGET)
               if h.WINDOWS or h.RUNNER else fh.MISSING_REASON or can_make_namespaces())


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class Fleet(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="varnholt-fleet-")
        os.chmod(self.root, 0o755)  # the programs run as nobody
        if not os.environ.get("VARNHOLT_FLEET_KEEP"):
            self.addCleanup(shutil.rmtree, self.root, True)
        self.procs = []  # (name, Popen) ended by pid at the end
        self.rsyslogs = []
        self.addCleanup(self.end_processes)
        # A SIGTERM (ctest's time-out, say) ends the test through its
        # cleanups, which remove the namespaces.
        previous = signal.signal(signal.SIGTERM, _terminated)
        self.addCleanup(signal.signal, signal.SIGTERM, previous)
        self.net = Network()
        self.addCleanup(self.net.remove)

    def end_processes(self):
        """Asks every process to end at once, then kills what is left: a
        sensor's rsyslog may spend its shutdown time on a collector that is
        away."""
        procs = [p for _, p in self.procs] + [r.proc for r in self.rsyslogs if r.proc]
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 20
        for proc in procs:
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        for r in self.rsyslogs:
            r.stop()

    def spawn(self, what, ns, argv, cwd, stdin=subprocess.DEVNULL):
        out = open(os.path.join(cwd, what + ".out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(fh.in_netns(ns, argv), cwd=cwd, stdin=stdin, stdout=out,
                                stderr=subprocess.STDOUT)
        self.procs.append((what, proc))
        return proc

    # --- the pieces ------------------------------------------------------------

    def make_pki(self):
        pki = os.path.join(self.root, "pki")
        names = [sensor_name(i) for i in range(SENSORS)] + [STOLEN, INTRUDER]
        self.ports = fh.make_pki(pki, names, FIRST_COLLECTOR_PORT)
        # The intruder's certificate is kept, then it is taken out of the
        # permitted list as the README says.
        keep = os.path.join(self.root, "intruder-pki")
        os.mkdir(keep)
        for ext in ("pem", "key"):
            shutil.copy(os.path.join(pki, "%s.%s" % (INTRUDER, ext)), keep)
        fh.certs(pki, "remove", INTRUDER)
        self.assertNotIn(INTRUDER, fh.sensor_ports(pki))
        for ext in ("pem", "key"):
            shutil.move(os.path.join(keep, "%s.%s" % (INTRUDER, ext)), pki)
        # Another CA's certificate for a permitted name.
        other = os.path.join(self.root, "other-ca")
        fh.certs(other, "ca")
        fh.certs(other, "sensor", STOLEN)
        return pki, other

    def start_collector(self, pki):
        work = os.path.join(self.root, "collector")
        self.out = os.path.join(work, "out")
        ns = self.net.attach("col", COLLECTOR_ADDR)
        fh.give_to_nobody(pki)
        self.collector = fh.Rsyslogd(work, fh.collector_config(pki, self.out), netns=ns,
                                     before_start=fh.collector_mend(self.out),
                                     env=fh.collector_environment(COLLECTOR_ADDR))
        self.rsyslogs.append(self.collector)
        code, said = self.collector.validate()
        self.assertEqual(code, 0, said)
        self.collector.start()
        # Every listener on the drop-in's address, none on every address.
        ports = set(fh.sensor_ports(pki).values())
        fh.wait_until(lambda: ports <= {p for _, p in tcp_listeners(ns)}, 60, "the collector's listeners")
        self.assertEqual({(a, p) for a, p in tcp_listeners(ns) if p in ports},
                         {(COLLECTOR_ADDR, p) for p in ports})
        self.collector_ns, self.collector_dir = ns, work
        self.am, self.alerts_exporter, self.alerts_starts = None, None, 0
        if ALERTS_SKIP_REASON is None:
            self.am = CollectorAlertmanager(ns)
            self.addCleanup(self.am.close)
            self.am.start()
            self.start_alerts_exporter()
        return ns

    def start_alerts_exporter(self):
        """The exporter at the collector, as the alerts service runs there:
        the merged file (waited for until rsyslog makes it) to the
        collector's Alertmanager, with a cursor and a metrics endpoint."""
        self.alerts_starts += 1
        self.alerts_exporter = self.spawn("alerts-%d" % self.alerts_starts, self.collector_ns, [
            os.environ["VARNHOLT_EXPORT_BIN"], "--follow", "--state", "alert.state",
            "--to", "alertmanager://127.0.0.1:%d" % self.am.port, "--resolve-after", "1h",
            "--metrics", "127.0.0.1:%d" % ALERTS_METRICS_PORT,
            os.path.join(self.out, "events.jsonl")], self.collector_dir)

    def start_sensor(self, name, addr, pki, port, decoy=True, log=b""):
        """One sensor: its namespace, rsyslog and exporter, and the decoy
        unless decoy is false (log: what log.log holds at the start)."""
        ns = self.net.attach(name.split(".")[0], addr)
        work = os.path.join(self.root, name)
        os.mkdir(work)
        for ext in ("pem", "key"):
            shutil.copy(os.path.join(pki, "%s.%s" % (name, ext)), work)
        shutil.copy(os.path.join(pki, "ca.pem"), work)
        rsyslog = fh.Rsyslogd(os.path.join(work, "rsyslog"), fh.sensor_config(
            name, work, os.path.join(work, "rsyslog"), EXPORTER_PORT,
            (COLLECTOR_ADDR, port), (FAILOVER_ADDR, port)), netns=ns, bind_low=True)
        self.rsyslogs.append(rsyslog)
        with open(os.path.join(work, "log.log"), "wb") as f:
            f.write(log)
        if decoy:
            with open(os.path.join(work, "config.ini"), "wb") as f:
                f.write(h.config_text([DECOY_PORT]))
        fh.give_to_nobody(work)
        code, said = rsyslog.validate()
        self.assertEqual(code, 0, said)
        # The exporter's port for the exporter's user (nobody here) alone,
        # before rsyslog opens it, as the unit is ordered.
        commands = fh.guard_commands(EXPORTER_PORT, fh.nobody().pw_name)
        for step in ("check", "start"):
            code, said = fh.run_in_netns_as_root(ns, commands[step])
            self.assertEqual(code, 0, said)
        rsyslog.start()
        if decoy:
            self.spawn("decoy", ns, [os.environ["VARNHOLT_BIN"]], work, stdin=subprocess.PIPE)
        self.spawn("exporter", ns, [
            os.environ["VARNHOLT_EXPORT_BIN"], "--follow", "--state", "export.state",
            "--sensor", name, "--to", "relp://127.0.0.1:%d" % EXPORTER_PORT, "log.log"], work)
        return dict(name=name, ns=ns, addr=addr, dir=work, rsyslog=rsyslog)

    # --- what arrived ---------------------------------------------------------------

    def exported(self, sensor):
        """Every event in the sensor's log.log, by the exporter."""
        r = subprocess.run([os.environ["VARNHOLT_EXPORT_BIN"], "--sensor", sensor["name"],
                            os.path.join(sensor["dir"], "log.log")],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(line) for line in r.stdout.splitlines()]

    def expected_offsets(self, sensor):
        """The offsets of every event in the sensor's log.log."""
        return {e["log"]["offset"] for e in self.exported(sensor)}

    def read_stored(self, path):
        """(events, cut lines) of a file at the collector, up to its last
        line end. A cut line is one that the collector's kill left short
        (ended by the drop-in's command before the next start)."""
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return [], []
        events, cut = [], []
        for line in data[:data.rfind(b"\n") + 1].splitlines():
            try:
                events.append(json.loads(line))
            except ValueError:
                cut.append(line)
        return events, cut

    def stored_events(self, name):
        return self.read_stored(os.path.join(self.out, "sensors", name + ".jsonl"))[0]

    def stored(self, name):
        """[(stored sensor name, offset)] in name's file at the collector."""
        return [(e["observer"]["hostname"], e["log"]["offset"]) for e in self.stored_events(name)]

    def missing(self, sensors, expected):
        return {s["name"]: expected[s["name"]] - {o for _, o in self.stored(s["name"])}
                for s in sensors}

    def diagnosis(self, sensors, missing):
        lines = []
        for s in sensors:
            lost = missing[s["name"]]
            if lost:
                r = s["rsyslog"]
                lines.append("%s: %d missing (first %s); queue discarded.full %s, DA size %s; "
                             "rsyslog said: %s" % (
                                 s["name"], len(lost), sorted(lost)[:3],
                                 r.stats("varnholt_collector_1 queue", "discarded.full"),
                                 r.stats("varnholt_collector_1 queue[DA]", "size"), r.said(800)[-800:]))
        lines.append("collector said: " + self.collector.said(1500)[-1500:])
        return "\n".join(lines)

    # --- the alerts at the collector ---------------------------------------------

    def check_alerts(self, sensors, target):
        """Every visit of the visitor to every sensor is an alert in the
        collector's Alertmanager under that sensor's name, and the misnamed
        event one under its sender's; no alert carries another name; each
        sensor and visitor is one notification; the exporter there has
        delivered the whole merged file; and no sensor reaches the
        Alertmanager or its receiver."""
        names = {s["name"] for s in sensors}
        expected = {(s["name"], e["log"]["offset"]) for s in sensors for e in self.exported(s)
                    if e["event"]["action"] == "connect" and e["source"]["ip"] == VISITOR_ADDR}
        expected.add((target["name"], MISNAMED_OFFSET))

        def alerted():
            active = self.am.alerts(active=True)
            return ({(a["labels"]["sensor"], int(a["annotations"]["log_offset"]))
                     for a in active if a["labels"]["source_ip"] in (VISITOR_ADDR, MISNAMED_ADDR)},
                    {a["labels"]["sensor"] for a in active})

        deadline = time.monotonic() + 60
        while not expected <= alerted()[0] and time.monotonic() < deadline:
            time.sleep(1.0)
        got, sensors_named = alerted()
        self.assertEqual((len(expected - got), sorted(expected - got)[:5]), (0, []),
                         "visits that are no alert; the exporter at the collector said: %s"
                         % self.said("alerts-"))
        self.assertEqual(got, expected)
        self.assertLessEqual(sensors_named, names)

        groups = {(s["name"], VISITOR_ADDR) for s in sensors} | {(target["name"], MISNAMED_ADDR)}

        def notified():
            with self.am.webhook.lock:
                return collections.Counter(
                    (n["groupLabels"].get("sensor"), n["groupLabels"].get("source_ip"))
                    for _, n in self.am.webhook.notifications if n["status"] == "firing")

        fh.wait_until(lambda: groups <= set(notified()), 60, "a notification per sensor and "
                      "visitor; Alertmanager said: " + self.am.output()[-1500:])
        self.assertEqual(notified(), collections.Counter(groups))

        def pending():
            url = "http://127.0.0.1:%d/metrics" % ALERTS_METRICS_PORT
            text = fh.call_in_netns(self.collector_ns, ae.http_get, url)[1].decode()
            found = re.search(r"^varnholt_export_pending_bytes (\S+)$", text, re.M)
            return found and float(found.group(1)) == 0
        fh.wait_until(pending, 30, "the merged file delivered (varnholt_export_pending_bytes 0)")
        print("\nthe collector's alerts: %d visits alerted, %d notifications"
              % (len(got), sum(notified().values())), flush=True)

        for port in (self.am.port, self.am.webhook.port, ALERTS_METRICS_PORT):
            self.assertEqual(fh.relp_client(sensors[0]["ns"], None, COLLECTOR_ADDR, port),
                             "refused", port)

    def said(self, prefix):
        """The output of this run's processes whose names start with prefix."""
        out = []
        for what, _ in self.procs:
            if what.startswith(prefix):
                try:
                    out.append(read_bytes(os.path.join(self.collector_dir, what + ".out")))
                except OSError:
                    pass
        return b"".join(out).decode("utf-8", "replace")[-2000:]

    # --- the run -------------------------------------------------------------------

    def test_a_fleet_under_load_and_faults_loses_nothing_and_shows_nothing(self):
        t0 = time.monotonic()
        pki, other_ca = self.make_pki()
        capture = os.path.join(self.root, "bridge.pcap")
        tcpdump_said = os.path.join(self.root, "tcpdump.out")
        with open(tcpdump_said, "wb") as said:
            tcpdump = subprocess.Popen(
                ["ip", "netns", "exec", self.net.switch, "tcpdump", "-i", "br0", "-n", "-U",
                 "-s", "0", "-w", capture], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=said)
        self.procs.append(("tcpdump", tcpdump))
        h.wait_until(lambda: b"listening on" in read_bytes(tcpdump_said), 30,
                     "tcpdump to capture")
        self.start_collector(pki)

        sensors = [self.start_sensor(sensor_name(i), SUBNET + str(10 + i), pki,
                                     self.ports[sensor_name(i)]) for i in range(SENSORS)]
        # The refused two: an exporter each, fed a log of marked addresses.
        stolen_log, stolen_addrs = fh.generated_log(300, "203.0")
        intruder_log, intruder_addrs = fh.generated_log(300, "198.51")
        rogue_pki = os.path.join(self.root, "rogue-pki")
        os.mkdir(rogue_pki)
        for ext in ("pem", "key"):
            shutil.copy(os.path.join(other_ca, "%s.%s" % (STOLEN, ext)), rogue_pki)
            shutil.copy(os.path.join(pki, "%s.%s" % (INTRUDER, ext)), rogue_pki)
        # The stolen name's certificate is another CA's, but it trusts the
        # fleet CA, so that only the collector's check can stop it.
        shutil.copy(os.path.join(pki, "ca.pem"), rogue_pki)
        rogues = [
            self.start_sensor(STOLEN, SUBNET + "100", rogue_pki, self.ports[STOLEN],
                              decoy=False, log=b"".join(stolen_log)),
            # Knocks at the first sensor's door with a name not permitted there.
            self.start_sensor(INTRUDER, SUBNET + "101", rogue_pki,
                              self.ports[sensor_name(0)], decoy=False,
                              log=b"".join(intruder_log)),
        ]
        visitors_ns = self.net.attach("vis", VISITOR_ADDR)
        # The docs' firewall rule at the collector: only the sensors (the
        # refused two included, so that TLS refuses them) reach its
        # listeners; a visitor's connection goes unanswered.
        first_port = min(fh.sensor_ports(pki).values())
        self.assertEqual(fh.relp_client(visitors_ns, None, COLLECTOR_ADDR, first_port), "connected")
        r = subprocess.run(["ip", "netns", "exec", self.collector_ns, "nft", "-f", "-"],
                           input=fh.collector_firewall([s["addr"] for s in sensors + rogues]).encode(),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("timed out", fh.relp_client(visitors_ns, None, COLLECTOR_ADDR, first_port))
        for s in sensors:
            h.wait_until(lambda: h.LISTENING_LINE.encode() in read_bytes(
                os.path.join(s["dir"], "decoy.out")), 30, s["name"] + "'s decoy")

        # The forgeries, at the second sensor's loopback port, by the
        # exporter's user and by any other local user.
        target = sensors[1]
        other = (fh.unlisted_uid(),) * 2
        # While the sensor's rsyslog is down (before any visitor, so that
        # it holds nothing), the other user cannot listen on the port (it
        # would acknowledge the exporter's events and lose them); once
        # rsyslog is back the exporter's events go on arriving, which the
        # count of every event below shows.
        target["rsyslog"].kill()
        self.assertEqual(squat(target["ns"], other, EXPORTER_PORT),
                         {"127.0.0.1": "denied", "::1": "denied"})
        target["rsyslog"].start()
        # The exporter's user with another name in the event: taken (the
        # port is open to it), to be stored under the sensor's own name.
        misnamed = forged_event(CLAIMED, MISNAMED_ADDR, MISNAMED_OFFSET)
        h.wait_until(lambda: fh.relp_client(
            target["ns"], None, "127.0.0.1", EXPORTER_PORT, target["name"], misnamed)
            == "acknowledged", 30, "the exporter's user's event to be taken")
        # Then any other local user, with the sensor's names throughout:
        # refused at connect, over either loopback.
        for host in ("127.0.0.1", "::1"):
            self.assertEqual(fh.relp_client(
                target["ns"], other, host, EXPORTER_PORT, target["name"],
                forged_event(target["name"], FORGED_ADDR, 0)), "refused", host)
        setup = time.monotonic() - t0

        visit_seconds = 20.0
        script = os.path.join(self.root, "visitors.py")
        with open(script, "w") as f:
            f.write(VISITOR_SCRIPT)
        visitors = self.spawn("visitors", visitors_ns, [
            "python3", script, str(DECOY_PORT), str(VISITORS), str(visit_seconds)]
            + [s["addr"] for s in sensors], self.root)

        # The burst, into the first sensor's log.log beside its decoy's own
        # records: whole records per write, appended. Half way through it
        # the collector dies, with events of the burst on their way into
        # it, and comes back after a while.
        time.sleep(1.0)
        burst, burst_addrs = fh.generated_log(BURST, "10.77")
        with open(os.path.join(sensors[0]["dir"], "log.log"), "ab") as f:
            step = max(1, BURST // 20)
            for first in range(0, BURST, step):
                f.write(b"".join(burst[first:first + step]))
                f.flush()
                time.sleep(1.0 / 20)
                if first == 10 * step:
                    dead = time.monotonic()
                    self.collector.kill()
                    if self.alerts_exporter is not None:
                        self.alerts_exporter.kill()
                        self.alerts_exporter.wait(10)
        time.sleep(max(0.0, 2.5 - (time.monotonic() - dead)))
        self.collector.start()
        if self.alerts_exporter is not None:
            self.start_alerts_exporter()

        # Then some sensors lose their link to it for a while.
        time.sleep(2.0)
        cut = sensors[-CUT:]
        for s in cut:
            self.net.cut(s["ns"], COLLECTOR_ADDR)
        time.sleep(CUT_SECONDS)
        for s in cut:
            self.net.mend(s["ns"])

        self.assertEqual(visitors.wait(120), 0, read_bytes(os.path.join(self.root, "visitors.out")))
        expected = {s["name"]: self.expected_offsets(s) for s in sensors}
        self.assertTrue(all(len(expected[s["name"]]) >= VISITORS for s in sensors),
                        {n: len(v) for n, v in expected.items()})
        self.assertGreaterEqual(len(expected[sensors[0]["name"]]), VISITORS + BURST)

        def misnamed_stored():
            return MISNAMED_OFFSET in {o for _, o in self.stored(target["name"])}

        deadline = time.monotonic() + ARRIVAL_TIMEOUT
        while ((any(self.missing(sensors, expected).values()) or not misnamed_stored())
               and time.monotonic() < deadline):
            time.sleep(1.0)
        missing = self.missing(sensors, expected)
        self.assertFalse(any(missing.values()), self.diagnosis(sensors, missing))
        arrived = time.monotonic() - t0

        # No queue dropped an event, not even one that was sent again: a
        # queue that drops under a burst does so silently.
        for r in [s["rsyslog"] for s in sensors] + [self.collector]:
            dropped = {name: (q["discarded.full"], q["discarded.nf"])
                       for name, q in r.queues().items()
                       if q["discarded.full"] or q["discarded.nf"]}
            self.assertEqual(dropped, {}, "queues of %s dropped events" % r.dir)
        # The collector held no event in a queue of memory, where a kill
        # would lose what imrelp had acknowledged: its queues carried only
        # rsyslog's own few messages.
        queued = {n: q["enqueued"] for n, q in self.collector.queues().items()}
        self.assertLess(sum(queued.values()), 1000, queued)

        # Under its own name only, and the merged file has the same events.
        duplicates = 0
        merged = collections.Counter()
        merged_events, merged_cut = self.read_stored(os.path.join(self.out, "events.jsonl"))
        for e in merged_events:
            merged[(e["observer"]["hostname"], e["log"]["offset"])] += 1
        # The one kill may have cut a line short in a file: it stands alone,
        # and its event came again whole.
        for path in [os.path.join(self.out, "events.jsonl")] + [
                os.path.join(self.out, "sensors", s["name"] + ".jsonl") for s in sensors]:
            events, cut = self.read_stored(path)
            self.assertLessEqual(len(cut), 1, path)
            with open(path, "rb") as f:
                whole = f.read().splitlines()
            for line in cut:
                self.assertTrue(any(w.startswith(line) and w != line for w in whole),
                                "%s: a line cut short, its event not sent again: %r" % (path, line))
        for s in sensors:
            events = self.stored(s["name"])
            self.assertEqual({n for n, _ in events}, {s["name"]})
            counts = collections.Counter(o for _, o in events)
            in_merged = {o for (n, o) in merged if n == s["name"]}
            if s is target:
                # The misnamed event, under the sensor's name in both files.
                self.assertIn(MISNAMED_OFFSET, in_merged)
                del counts[MISNAMED_OFFSET]
                in_merged.discard(MISNAMED_OFFSET)
            self.assertEqual(set(counts), expected[s["name"]])
            duplicates += sum(c - 1 for c in counts.values())
            self.assertEqual(in_merged, expected[s["name"]])
        self.assertEqual({n for n, _ in merged}, {s["name"] for s in sensors})

        # The misnamed event as stored: the sensor's name in place of the
        # claimed one, the rest as sent; and noted, with its claim, in
        # misnamed.log, where nothing else is.
        stored_misnamed = [e for e in self.stored_events(target["name"])
                           if e["log"]["offset"] == MISNAMED_OFFSET]
        sent = dict(misnamed, observer=dict(misnamed["observer"], hostname=target["name"]))
        self.assertEqual(stored_misnamed[0], sent)
        with open(os.path.join(self.out, "misnamed.log"), "rb") as f:
            noted = f.read().splitlines()
        self.assertTrue(noted)
        for line in noted:
            authenticated, hostname, event = line.split(b" ", 2)
            self.assertEqual((authenticated.decode(), hostname.decode()),
                             (target["name"], target["name"]))
            self.assertEqual(json.loads(event), misnamed)
        self.assertFalse(os.path.exists(os.path.join(self.out, "unreadable.log")))

        # The collector's alerts: through its exporter into its Alertmanager.
        if self.am is not None:
            self.check_alerts(sensors, target)
        else:
            print("\nthe collector's alerts: skipped (%s)" % ALERTS_SKIP_REASON, flush=True)

        # The report of the merged file reads every line and names only the
        # sensors that sent: the misnamed event counts under its sender.
        self.assertIsNotNone(rh.report(), "VARNHOLT_REPORT_BIN is not set")
        code, _, said = rh.run(["-o", "report.html", os.path.join(self.out, "events.jsonl")],
                               self.root)
        self.assertEqual(code, 0, said)
        if merged_cut:
            self.assertIn("skipped %d bytes" % sum(len(c) + 1 for c in merged_cut), said)
        else:
            self.assertNotIn("skipped", said)
        with open(os.path.join(self.root, "report.html"), "rb") as f:
            page = f.read()
        self.assertEqual({x["name"] for x in rh.figures(page)["sensors"]},
                         {s["name"] for s in sensors})

        # The refused: nothing of theirs anywhere at the collector.
        stored_text = b""
        for dirpath, _, files in os.walk(self.out):
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    stored_text += f.read()
        self.assertFalse(os.path.exists(os.path.join(self.out, "sensors", STOLEN + ".jsonl")))
        found = set(IPV4_TEXT.findall(stored_text))
        self.assertFalse({a.encode() for a in stolen_addrs | intruder_addrs} & found,
                         "a refused sensor's events were stored")
        self.assertNotIn(FORGED_ADDR.encode(), found, "another local user's event was stored")
        # They were offered: each one's rsyslog took all its events.
        for r, count in ((rogues[0], len(stolen_log)), (rogues[1], len(intruder_log))):
            self.assertEqual(r["rsyslog"].stats("imrelp(%d)" % EXPORTER_PORT, "submitted"), count,
                             r["name"] + "'s rsyslog did not get its events")

        # The capture: no event in clear text.
        tcpdump.send_signal(signal.SIGTERM)
        tcpdump.wait(30)
        wire = read_bytes(capture)
        self.assertGreater(len(wire), 1_000_000, "the capture holds the run's traffic")
        sources = {VISITOR_ADDR, MISNAMED_ADDR} | burst_addrs | stolen_addrs | intruder_addrs
        in_clear = sources & {a.decode() for a in IPV4_TEXT.findall(wire)}
        self.assertEqual(in_clear, set(), "source addresses in clear text on the bridge")
        for text in (b"varnholt", "发现目标".encode("utf-8"), "发现目标".encode("gbk")):
            self.assertNotIn(text, wire)

        total = sum(len(v) for v in expected.values())
        print("\nfleet (%s): %d sensors, %d events, %d duplicates; set up in %.1f s, all arrived "
              "%.1f s after the start; capture %d bytes"
              % (SIZE_NAME, SENSORS, total, duplicates, setup, arrived, len(wire)), flush=True)


# Tries to listen on IPv4 and IPv6 loopback at the port given; prints, for
# each, the address and "bound", "denied" (no right to bind the port) or
# the error.
SQUATTER = r"""
import errno, socket, sys
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family)
    try:
        s.bind((host, int(sys.argv[1])))
        s.listen(1)
        print(host, "bound")
    except OSError as e:
        print(host, "denied" if e.errno == errno.EACCES else e.strerror)
    s.close()
"""


def tcp_listeners(ns):
    """{(address, port)} of the TCP sockets listening in ns."""
    code, said = fh.run_in_netns_as_root(ns, ["ss", "-H", "-ltn"])
    assert code == 0, said
    found = set()
    for line in said.splitlines():
        address, _, port = line.split()[3].rpartition(":")
        found.add((address.strip("[]"), int(port)))
    return found


def squat(ns, user, port):
    """{loopback address: SQUATTER's word} for user at port in ns."""
    r = subprocess.run(fh.in_netns(ns, [fh.PYTHON, "-c", SQUATTER, str(port)], user),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return dict(line.split(" ", 1) for line in r.stdout.decode().splitlines())


# Listens on IPv4 and, where there is one, IPv6 loopback at each port given,
# accepting until ended; prints "ready" and the families it got.
LISTENER = r"""
import socket, sys, threading
families = []
socks = []
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    try:
        for port in sys.argv[1:]:
            s = socket.socket(family)
            s.bind((host, int(port)))
            s.listen(64)
            socks.append(s)
        families.append(host)
    except OSError:
        pass
def serve(s):
    while True:
        s.accept()[0].close()
for s in socks:
    threading.Thread(target=serve, args=(s,), daemon=True).start()
print("ready", " ".join(families), flush=True)
sys.stdin.read()
"""

GUARD_SKIP_REASON = (("the relay guard is nftables on a Linux sensor: not run under " + h.TARGET)
                     if h.WINDOWS or h.RUNNER else can_make_namespaces())


@unittest.skipIf(GUARD_SKIP_REASON, GUARD_SKIP_REASON)
class RelayGuard(unittest.TestCase):
    """The relay guard alone, in a namespace of its own, by its unit's
    commands (with a port and user of the test's own, as an operator's
    drop-in would set them): its port refuses every user but its own, root
    too, over IPv4 and IPv6 loopback, other ports are untouched, loading it again
    keeps one rule, and neither loading nor stopping touches another
    table."""

    PORT, OTHER_PORT = 611, 612  # a namespace of its own: both free

    def setUp(self):
        self.net = Network()
        self.addCleanup(self.net.remove)
        self.ns = self.net.namespace("guard")
        self.listener = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, fh.PYTHON, "-c", LISTENER,
             str(self.PORT), str(self.OTHER_PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.end_listener)
        said = self.listener.stdout.readline().decode().split()
        self.assertEqual(said[:1], ["ready"], said)
        self.hosts = said[1:]
        self.assertIn("127.0.0.1", self.hosts)

    def end_listener(self):
        self.listener.stdin.close()
        self.listener.stdout.close()
        try:
            self.listener.wait(10)
        except subprocess.TimeoutExpired:
            self.listener.kill()
            self.listener.wait(10)

    def nft(self, *args, text=None):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "nft"] + list(args),
                           input=text.encode() if text else None,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def reached(self, user, port):
        """{loopback host: the client's word} for user at port."""
        return {host: fh.relp_client(self.ns, user, host, port) for host in self.hosts}

    def test_its_port_is_for_its_user_alone_and_no_other_table_is_touched(self):
        exporter = fh.nobody()
        exporter_user = (exporter.pw_uid, exporter.pw_gid)
        other = (fh.unlisted_uid(),) * 2
        commands = fh.guard_commands(self.PORT, exporter.pw_name)
        own = ("table inet operators_own {\n"
               " chain out { type filter hook output priority 10; policy accept; }\n}\n")
        self.nft("-f", "-", text=own)
        everyone = {host: "connected" for host in self.hosts}
        self.assertEqual(self.reached(other, self.PORT), everyone, "before the guard")

        for step in ("start", "reload"):
            code, said = fh.run_in_netns_as_root(self.ns, commands[step])
            self.assertEqual(code, 0, said)
            for user, port, expect in ((other, self.PORT, "refused"),
                                       ((0, 0), self.PORT, "refused"),
                                       (exporter_user, self.PORT, "connected"),
                                       (other, self.OTHER_PORT, "connected")):
                self.assertEqual(self.reached(user, port), {host: expect for host in self.hosts},
                                 (step, user, port))
            table = self.nft("list", "table", "inet", "varnholt_relay")
            self.assertEqual(table.count("reject"), 1, table)
            self.assertIn("operators_own", self.nft("list", "tables"))

        code, said = fh.run_in_netns_as_root(self.ns, commands["stop"])
        self.assertEqual(code, 0, said)
        self.assertEqual(self.nft("list", "tables").split(), ["table", "inet", "operators_own"])
        self.assertEqual(self.reached(other, self.PORT), everyone, "after the stop")

    def test_its_start_refuses_a_port_that_any_user_may_bind(self):
        # The namespace's net.ipv4.ip_unprivileged_port_start is its
        # default, 1024, unless this test lowers it.
        for port, lowest_unprivileged, refused in ((self.PORT, 1024, False), (24514, 1024, True),
                                                   (self.PORT, 0, True)):
            self.sysctl(lowest_unprivileged)
            code, said = fh.run_in_netns_as_root(self.ns, fh.guard_commands(port, "nobody")["check"])
            self.assertEqual(code != 0, refused, (port, lowest_unprivileged, said))
            if refused:
                self.assertIn("any user may bind port %d" % port, said)
        self.sysctl(1024)

    def sysctl(self, lowest_unprivileged):
        code, said = fh.run_in_netns_as_root(
            self.ns, ["sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=%d" % lowest_unprivileged])
        self.assertEqual(code, 0, said)


if __name__ == "__main__":
    unittest.main()
