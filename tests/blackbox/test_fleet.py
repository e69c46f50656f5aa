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

Size: VARNHOLT_FLEET_SIZE=full runs 20 sensors with 500 visitors each;
VARNHOLT_FLEET_SIZE=small a smaller one (see SIZES).
VARNHOLT_FLEET_KEEP=1 keeps the run's directory (logs, configurations,
capture) for a look afterwards. Needs root (namespaces,
nftables, tcpdump); the programs themselves run as nobody.

Environment: VARNHOLT_BIN, VARNHOLT_EXPORT_BIN (see harness.py)."""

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

import fleet_harness as fh
import harness as h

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
EXPORTER_PORT = fh.SHIPPED_EXPORTER_PORT  # each sensor has its own loopback
FIRST_COLLECTOR_PORT = fh.SHIPPED_COLLECTOR_PORT
DOMAIN = "fleet.test"


def sensor_name(i):
    return "sensor-%02d.%s" % (i, DOMAIN)


STOLEN = "sensor-stolen." + DOMAIN  # permitted; its certificate forged by another CA
INTRUDER = "intruder." + DOMAIN  # a certificate of the fleet CA, but not permitted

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
        self.collector = fh.Rsyslogd(work, fh.collector_config(pki, self.out), netns=ns)
        self.rsyslogs.append(self.collector)
        code, said = self.collector.validate()
        self.assertEqual(code, 0, said)
        self.collector.start()
        return ns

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
            (COLLECTOR_ADDR, port), (FAILOVER_ADDR, port)), netns=ns)
        self.rsyslogs.append(rsyslog)
        with open(os.path.join(work, "log.log"), "wb") as f:
            f.write(log)
        if decoy:
            with open(os.path.join(work, "config.ini"), "wb") as f:
                f.write(h.config_text([DECOY_PORT]))
        fh.give_to_nobody(work)
        code, said = rsyslog.validate()
        self.assertEqual(code, 0, said)
        rsyslog.start()
        if decoy:
            self.spawn("decoy", ns, [os.environ["VARNHOLT_BIN"]], work, stdin=subprocess.PIPE)
        self.spawn("exporter", ns, [
            os.environ["VARNHOLT_EXPORT_BIN"], "--follow", "--state", "export.state",
            "--sensor", name, "--to", "relp://127.0.0.1:%d" % EXPORTER_PORT, "log.log"], work)
        return dict(name=name, ns=ns, addr=addr, dir=work, rsyslog=rsyslog)

    # --- what arrived ---------------------------------------------------------------

    def expected_offsets(self, sensor):
        """The offsets of every event in the sensor's log.log, by the exporter."""
        r = subprocess.run([os.environ["VARNHOLT_EXPORT_BIN"], "--sensor", sensor["name"],
                            os.path.join(sensor["dir"], "log.log")],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return {json.loads(line)["log"]["offset"] for line in r.stdout.splitlines()}

    def stored(self, name):
        """[(claimed sensor name, offset)] in name's file at the collector."""
        path = os.path.join(self.out, "sensors", name + ".jsonl")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        events = []
        for line in data[:data.rfind(b"\n") + 1].splitlines():
            e = json.loads(line)
            events.append((e["observer"]["hostname"], e["log"]["offset"]))
        return events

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
        for s in sensors:
            h.wait_until(lambda: h.LISTENING_LINE.encode() in read_bytes(
                os.path.join(s["dir"], "decoy.out")), 30, s["name"] + "'s decoy")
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
                    self.collector.kill()
        time.sleep(2.5)
        self.collector.start()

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

        deadline = time.monotonic() + ARRIVAL_TIMEOUT
        while any(self.missing(sensors, expected).values()) and time.monotonic() < deadline:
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
        with open(os.path.join(self.out, "events.jsonl"), "rb") as f:
            for line in f:
                e = json.loads(line)
                merged[(e["observer"]["hostname"], e["log"]["offset"])] += 1
        for s in sensors:
            events = self.stored(s["name"])
            self.assertEqual({n for n, _ in events}, {s["name"]})
            counts = collections.Counter(o for _, o in events)
            self.assertEqual(set(counts), expected[s["name"]])
            duplicates += sum(c - 1 for c in counts.values())
            self.assertEqual({o for (n, o) in merged if n == s["name"]}, expected[s["name"]])
        self.assertFalse(os.path.exists(os.path.join(self.out, "misnamed.log")))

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
        # They were offered: each one's rsyslog took all its events.
        for r, count in ((rogues[0], len(stolen_log)), (rogues[1], len(intruder_log))):
            self.assertEqual(r["rsyslog"].stats("imrelp(%d)" % EXPORTER_PORT, "submitted"), count,
                             r["name"] + "'s rsyslog did not get its events")

        # The capture: no event in clear text.
        tcpdump.send_signal(signal.SIGTERM)
        tcpdump.wait(30)
        wire = read_bytes(capture)
        self.assertGreater(len(wire), 1_000_000, "the capture holds the run's traffic")
        sources = {VISITOR_ADDR} | burst_addrs | stolen_addrs | intruder_addrs
        in_clear = sources & {a.decode() for a in IPV4_TEXT.findall(wire)}
        self.assertEqual(in_clear, set(), "source addresses in clear text on the bridge")
        for text in (b"varnholt", "发现目标".encode("utf-8"), "发现目标".encode("gbk")):
            self.assertNotIn(text, wire)

        total = sum(len(v) for v in expected.values())
        print("\nfleet (%s): %d sensors, %d events, %d duplicates; set up in %.1f s, all arrived "
              "%.1f s after the start; capture %d bytes"
              % (SIZE_NAME, SENSORS, total, duplicates, setup, arrived, len(wire)), flush=True)


if __name__ == "__main__":
    unittest.main()
