"""The exporter reading its own JSON lines as a fleet's collector stores
them. A real rsyslogd, started here as a process of our own on loopback,
takes a sensor exporter's events over RELP and writes each as it came
(events.jsonl, the collector's merged file) and as rsyslog writes it again
after parsing it ($!all-json: blanks between the tokens, "\\/"), and
reopens its files on HUP after a logrotate-style rename. A second exporter
follows events.jsonl with a cursor across the rotation, a junk line and a
kill -9, and passes every event on byte for byte; from the re-serialised
file every form is what the sensor's own exporter writes, and a forwarded
event keeps its sensor's name as its syslog HOSTNAME.

Environment: VARNHOLT_EXPORT_BIN (the exporter), see export_harness.py."""

import json
import os
import shutil
import signal
import socket
import tempfile
import unittest
import urllib.request

import export_harness as e
import harness as h
from test_export_syslog import HAVE_RELP, RSYSLOGD, SKIP_REASON, Collector

MODULE_DIRS = ["/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/aarch64-linux-gnu/rsyslog",
               "/usr/lib/rsyslog", "/usr/lib64/rsyslog"]
HAVE_MMJSONPARSE = any(os.path.exists(os.path.join(d, "mmjsonparse.so")) for d in MODULE_DIRS)

# RELP and UDP in: the collector's files, as rsyslog-collector.conf writes
# them (the MSG and a line end), and the same event parsed and written
# again. TCP in: what a second exporter forwards, with its header.
CONFIG = """\
global(workDirectory="{dir}" maxMessageSize="64k"
       parser.escapeControlCharactersOnReceive="off")
module(load="imudp")
module(load="imtcp")
module(load="imrelp")
module(load="mmjsonparse")
template(name="msg" type="string" string="%msg%\\n")
template(name="all" type="string" string="%$!all-json%\\n")
template(name="head" type="string" string="%hostname% %app-name% %msgid%\\n")
template(name="forwarded_file" type="string" string="{dir}/forwarded-%hostname%.log")
template(name="head_file" type="string" string="{dir}/head-%hostname%.log")
ruleset(name="collect" queue.type="direct") {{
  action(type="omfile" file="{dir}/events.jsonl" template="msg")
  action(type="mmjsonparse" cookie="")
  if $parsesuccess == "OK" then {{
    action(type="omfile" file="{dir}/all.jsonl" template="all")
  }}
}}
ruleset(name="forwarded" queue.type="direct") {{
  action(type="omfile" dynaFile="forwarded_file" template="msg")
  action(type="omfile" dynaFile="head_file" template="head")
}}
input(type="imudp" address="127.0.0.1" port="{udp}" ruleset="collect")
input(type="imrelp" address="127.0.0.1" port="{relp}" ruleset="collect")
input(type="imtcp" address="127.0.0.1" port="{tcp}" ruleset="forwarded")
"""


def lines_of(path):
    """The whole lines of a file (rsyslog may be writing the last one)."""
    data = e.read_bytes(path)
    return data[:data.rfind(b"\n") + 1].splitlines()


def metrics(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return r.read().decode()


def sample(name, text):
    """The value of a metrics sample line that begins with name."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


@unittest.skipIf(h.RUNNER, "rsyslog runs on this machine, not under the Windows runner")
@unittest.skipUnless(RSYSLOGD and HAVE_RELP, SKIP_REASON)
@unittest.skipUnless(HAVE_MMJSONPARSE, "rsyslog's mmjsonparse module is not installed")
class CollectorsJsonLines(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="varnholt-export-jsonl-")
        self.collector = Collector(CONFIG)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(self.collector.stop)
        self.collector.start()
        self.log = os.path.join(self.work, "log.log")
        self.records = e.sample_records(400)

    def send(self, first, last, sensor, state="up.state"):
        """The sensor's exporter: records [first, last) appended to its
        log.log and sent over RELP, with a cursor of its own."""
        e.append(self.log, h.log_bytes_of(self.records[first:last]))
        code, _, err = e.run(["--state", state, "--sensor", sensor, "--to",
                              "relp://127.0.0.1:%d" % self.collector.relp, "log.log"], self.work)
        self.assertEqual(code, 0, err + self.collector.describe())

    def own_lines(self, fmt, sensor, log="log.log"):
        """What the sensor's own exporter writes for its log.log."""
        code, out, err = e.run(["--format", fmt, "--sensor", sensor, log], self.work)
        self.assertEqual(code, 0, err)
        return out.replace(b"\r\n", b"\n").splitlines()

    def test_follows_the_collectors_file_across_rotation_junk_and_a_kill(self):
        events = os.path.join(self.collector.dir, "events.jsonl")
        out = os.path.join(self.work, "out.jsonl")
        metrics_port = h.free_port()
        args = ["--state", "down.state", "--to", out, "--metrics", "127.0.0.1:%d" % metrics_port,
                "--sensor", "collector-1", events]
        follower = e.Follower(args, self.work).start()
        self.addCleanup(follower.kill)

        def arrived(count):
            e.wait_for(lambda: len(lines_of(out)) >= count, "%d events in out.jsonl" % count)

        self.send(0, 150, "sensor-a")
        arrived(150)

        # A line that is no event of ours, as a stray message to the
        # collector leaves one.
        junk = b'{"@timestamp":"2026-12-21T02:16:39+08:00","note":"no event"}'
        junk_at = os.path.getsize(events)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"<37>1 - stray varnholt - connect - " + junk,
                     ("127.0.0.1", self.collector.udp))
        e.wait_for(lambda: "is no event" in follower.stderr_text(), "the junk line said")
        self.assertIn("events.jsonl: the line at offset %d (%d bytes) is no event: "
                      "event.action is missing; skipped" % (junk_at, len(junk) + 1),
                      follower.stderr_text())

        # logrotate: renamed away, then HUP, on which rsyslog reopens its
        # files; what it still wrote into the old one is read there first.
        os.rename(events, events + ".1")
        os.kill(self.collector.proc.pid, signal.SIGHUP)
        self.send(150, 250, "sensor-a")
        arrived(250)
        e.wait_for(lambda: "was replaced (rotated)" in follower.stderr_text(),
                   "the rotation seen")
        self.assertGreaterEqual(len(lines_of(events + ".1")), 151)
        self.assertGreater(len(lines_of(events)), 0)

        # Every event read counted, each connect under its port, and the
        # junk line's bytes as skipped.
        text = metrics(metrics_port)
        read = self.records[:250]
        for port in sorted({r.port for r in read if r.kind == "connect"}):
            self.assertEqual(sample('varnholt_events_total{action="connect",port="%d"}' % port, text),
                             sum(1 for r in read if r.kind == "connect" and r.port == port), port)
        self.assertEqual(sample('varnholt_events_total{action="disconnect"}', text),
                         sum(1 for r in read if r.kind == "disconnect"))
        self.assertEqual(sample("varnholt_export_skipped_bytes_total", text), len(junk) + 1)

        # Killed as in a crash, events meanwhile, started again on its cursor.
        follower.kill()
        self.send(250, 400, "sensor-a")
        follower = e.Follower(args, self.work).start()
        self.addCleanup(follower.kill)
        arrived(400)
        self.assertEqual(follower.stop(), 0, follower.stderr_text())

        stored = [line for line in lines_of(events + ".1") + lines_of(events) if line != junk]
        self.assertEqual(len(stored), 400, self.collector.describe())
        # Each event as the sensor wrote it, nothing added; at least once, in
        # order, a copy only of what the kill left unsaved.
        self.assertEqual(stored, self.own_lines("jsonl", "sensor-a"))
        got = lines_of(out)
        self.assertEqual(list(dict.fromkeys(got)), stored)
        self.assertNotIn(junk, got)

    def test_a_reserialised_copy_gives_every_form_as_the_sensor_writes_it(self):
        self.send(0, 60, "sensor-b")
        parsed = os.path.join(self.collector.dir, "all.jsonl")
        e.wait_for(lambda: len(lines_of(parsed)) >= 60, "60 events in all.jsonl")
        copies = lines_of(parsed)
        # rsyslog's own serialisation, not the sensor's bytes.
        self.assertTrue(copies[0].startswith(b'{ "@timestamp": "'), copies[0][:40])

        for fmt in ("csv", "cef"):
            with self.subTest(format=fmt):
                code, out, err = e.run(["--format", fmt, "--sensor", "collector-1", parsed],
                                       self.work)
                self.assertEqual(code, 0, err)
                self.assertEqual(err, "")
                self.assertEqual(out.replace(b"\r\n", b"\n").splitlines(),
                                 self.own_lines(fmt, "sensor-b"))
        # JSON lines pass on as they were read.
        code, out, err = e.run(["--sensor", "collector-1", parsed], self.work)
        self.assertEqual((code, out.splitlines()), (0, copies), err)

        # Forwarded over syslog: the sensor's name is the HOSTNAME, the
        # line read the MSG.
        code, _, err = e.run(["--sensor", "collector-1", "--to",
                              "tcp://127.0.0.1:%d" % self.collector.tcp, parsed], self.work)
        self.assertEqual(code, 0, err)
        forwarded = os.path.join(self.collector.dir, "forwarded-sensor-b.log")
        e.wait_for(lambda: len(lines_of(forwarded)) >= 60, "60 forwarded events")
        self.assertEqual(lines_of(forwarded), copies)
        heads = lines_of(os.path.join(self.collector.dir, "head-sensor-b.log"))
        kinds = [json.loads(line)["event"]["action"] for line in copies]
        self.assertEqual(heads, [("sensor-b varnholt %s" % k).encode() for k in kinds])
        self.assertFalse(os.path.exists(os.path.join(self.collector.dir,
                                                     "forwarded-collector-1.log")))


if __name__ == "__main__":
    unittest.main()
