"""The exporter forwarding to a real syslog collector: rsyslogd, started here
as a process of our own that listens on loopback with imudp, imtcp and
imrelp and writes what it receives to files. Every event arrives over each
transport with its MSG byte for byte the exporter's own line, and over
RELP a collector killed and started again in the middle of a stream of
10 000 events loses none of them.

Environment: VARNHOLT_EXPORT_BIN (the exporter) and VARNHOLT_BIN (the
decoy that writes the log), see harness.py."""

import collections
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness as h
import netinfo

RSYSLOGD = shutil.which("rsyslogd") or next(
    (p for p in ("/usr/sbin/rsyslogd", "/sbin/rsyslogd") if os.path.exists(p)), None)
MODULE_DIRS = ["/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/aarch64-linux-gnu/rsyslog",
               "/usr/lib/rsyslog", "/usr/lib64/rsyslog"]
HAVE_RELP = any(os.path.exists(os.path.join(d, "imrelp.so")) for d in MODULE_DIRS)
SKIP_REASON = ("rsyslogd is not installed" if RSYSLOGD is None
               else "rsyslog's RELP input (rsyslog-relp) is not installed")

RUN_TIMEOUT = 120.0 if h.RUNNER else 30.0
ARRIVAL_TIMEOUT = 120.0 if h.RUNNER else 60.0

FACILITY_AUTH = 4
SEVERITY = {"connect": 5, "disconnect": 6}  # notice, informational

# What the collector writes: the raw MSG of each message, and its header
# fields, one file each per sending host, so that each run of the exporter
# (with a sensor name of its own) is read apart from the others.
CONFIG = """\
global(workDirectory="{dir}" maxMessageSize="64k"
       parser.escapeControlCharactersOnReceive="off")
module(load="imudp")
module(load="imtcp")
module(load="imrelp")
template(name="raw" type="string" string="%msg%\\n")
template(name="head" type="string"
         string="%syslogfacility% %syslogseverity% %hostname% %app-name% %procid% %msgid% %structured-data% %timereported:::date-rfc3339%\\n")
template(name="raw_file" type="string" string="{dir}/raw-%hostname%.log")
template(name="head_file" type="string" string="{dir}/head-%hostname%.log")
# Direct: a message is written before imrelp acknowledges it, so a killed
# collector has lost nothing it acknowledged.
ruleset(name="collect" queue.type="direct") {{
  action(type="omfile" dynaFile="raw_file" template="raw")
  action(type="omfile" dynaFile="head_file" template="head")
}}
input(type="imudp" address="127.0.0.1" port="{udp}" ruleset="collect")
input(type="imtcp" address="127.0.0.1" port="{tcp}" ruleset="collect")
input(type="imrelp" address="127.0.0.1" port="{relp}" ruleset="collect")
"""


class PortTaken(Exception):
    """Another program holds a port the collector needs."""


def _owns(pid, port, table):
    """True when process pid has bound port (TCP: listens on it). Where
    /proc cannot tell, true once something listens there."""
    held = netinfo.socket_inodes(pid)
    bound = netinfo.proc_net_sockets(table, listening_only=table == "tcp")
    if held is None or bound is None:
        return table != "tcp" or h.listening(port)
    return any(p == port and inode in held for p, inode in bound)


class Collector:
    """rsyslogd in a temporary directory of its own. It loads no socket of
    the system's own logging (no imuxsock) and writes only in that
    directory; as root it runs as nobody."""

    def __init__(self, config=CONFIG):
        """config: rsyslog's configuration, with {dir}, {udp}, {tcp} and
        {relp} in it."""
        self.dir = tempfile.mkdtemp(prefix="varnholt-rsyslog-")
        self.udp, self.tcp, self.relp = h.free_ports(3)
        self.conf = os.path.join(self.dir, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write(config.format(dir=self.dir, udp=self.udp, tcp=self.tcp, relp=self.relp))
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("nobody")
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        self.err = open(os.path.join(self.dir, "stderr-%d" % self.starts), "wb")
        extra = {}
        if self.user is not None:
            extra = dict(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        self.proc = subprocess.Popen(
            [RSYSLOGD, "-n", "-f", self.conf, "-i", os.path.join(self.dir, "rsyslogd.pid")],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.err, stderr=self.err, **extra)

        def up():
            if self.proc.poll() is not None:
                self.err.flush()
                with open(self.err.name, "rb") as f:
                    raise AssertionError("rsyslogd ended at start (code %s): %r"
                                         % (self.proc.returncode, f.read()[-2000:]))
            return (h.listening(self.tcp) and h.listening(self.relp)
                    and _owns(self.proc.pid, self.udp, "udp"))
        h.wait_until(up, 20.0, "rsyslogd to listen")
        # Our ports are kept from other tests of this harness, not from
        # every program on the machine: whoever listens must be rsyslogd.
        # (/proc/net/tcp is read only now: it is slow on a busy machine.)
        taken = [p for p in (self.tcp, self.relp) if not _owns(self.proc.pid, p, "tcp")]
        if taken:
            raise PortTaken("port %s is held by another program" % taken)

    def kill(self):
        """Ends it at once, as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        if self.proc is not None:
            self.err.close()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def describe(self):
        """How the collector fares, for a failure message."""
        state = "running" if self.proc is not None and self.proc.poll() is None else (
            "ended with %s" % (self.proc.returncode if self.proc is not None else "-"))
        said = b""
        for n in range(1, self.starts + 1):
            try:
                with open(os.path.join(self.dir, "stderr-%d" % n), "rb") as f:
                    said += f.read()[-1500:]
            except OSError:
                pass
        return "rsyslogd %s, said: %r" % (state, said)

    def _read(self, kind, host):
        try:
            with open(os.path.join(self.dir, "%s-%s.log" % (kind, host)), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        # Only whole lines: rsyslogd may be writing the last one.
        return data[:data.rfind(b"\n") + 1].splitlines()

    def raw(self, host):
        return self._read("raw", host)

    def heads(self, host):
        return [line.decode("ascii").split(" ") for line in self._read("head", host)]

    def wait_raw(self, host, count, timeout=ARRIVAL_TIMEOUT):
        return h.wait_until(lambda: len(self.raw(host)) >= count and self.raw(host), timeout,
                            "%d messages from %s" % (count, host))


def exporter(*args):
    path = os.environ.get("VARNHOLT_EXPORT_BIN")
    if not path:
        raise RuntimeError("VARNHOLT_EXPORT_BIN is not set: point it at the built exporter")
    return h.RUNNER + [path] + list(args)


def run_exporter(cwd, *args, tz=None):
    env = dict(os.environ)
    if tz is not None:
        env["TZ"] = tz
    if h.RUNNER:
        env.setdefault("WINEDEBUG", "-all")
    return subprocess.run(exporter(*args), cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT, env=env)


# --- a generated log.log ---------------------------------------------------------


def generated_records(count):
    """count records, connects and disconnects mixed, with their offsets:
    [(offset, bytes)]."""
    records = []
    offset = 0
    for i in range(count):
        addr = "10.%d.%d.%d" % (i % 256, (i // 256) % 256, (i * 7) % 256)
        stamp = (2026, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 13) % 60)
        if i % 3 == 2:
            text = h.DISCONNECT_FORMAT % ((addr,) + stamp)
        else:
            text = h.CONNECT_FORMAT % ((addr, 1 + (i * 37) % 65535) + stamp)
        data = text.replace("\n", "\r\n").encode("gbk")
        records.append((offset, data))
        offset += len(data)
    return records


def offsets_of(lines):
    return [json.loads(line)["log"]["offset"] for line in lines]


@unittest.skipUnless(RSYSLOGD and HAVE_RELP, SKIP_REASON)
class EveryTransport(unittest.TestCase):
    """One log.log of the real decoy, sent over UDP, TCP and RELP in each
    format, against the exporter's own output of the same log."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="varnholt-export-bb-")
        cls.collector = None
        try:
            port = h.free_port()
            with h.Decoy([port]) as d:
                h.refuse(port)
                h.welcome(port, close_first=True)
                h.refuse(port)
                h.welcome(port, close_first=True)
                d.wait_records("disconnect", 2)
                cls.log = d.log_bytes()
            with open(os.path.join(cls.work, "log.log"), "wb") as f:
                f.write(cls.log)
            cls.kinds = h.kinds(h.parse_log(cls.log))
            cls.collector = Collector()
            cls.collector.start()
        except BaseException:
            cls.tearDownClass()  # not called by unittest when this fails
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.collector is not None:
            cls.collector.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def expected_lines(self, fmt, sensor):
        """The lines the exporter writes to standard output for the log."""
        r = run_exporter(self.work, "--format", fmt, "--sensor", sensor, "log.log")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.replace(b"\r\n", b"\n").splitlines()
        if fmt == "csv":
            self.assertTrue(lines[0].startswith(b"timestamp,"), lines[:1])
            lines = lines[1:]
        self.assertEqual(len(lines), len(self.kinds), r.stdout)
        return lines

    def test_each_event_arrives_with_its_line_as_msg(self):
        self.assertEqual(self.kinds, ["connect", "connect", "disconnect",
                                      "connect", "connect", "disconnect"])
        ports = {"udp": self.collector.udp, "tcp": self.collector.tcp,
                 "relp": self.collector.relp}
        for fmt in ("jsonl", "csv", "cef"):
            for transport in ("udp", "tcp", "relp"):
                with self.subTest(format=fmt, transport=transport):
                    sensor = "sensor-%s-%s" % (fmt, transport)
                    expected = self.expected_lines(fmt, sensor)
                    dest = "%s://127.0.0.1:%d" % (transport, ports[transport])
                    r = run_exporter(self.work, "--format", fmt, "--sensor", sensor,
                                     "--to", dest, "log.log")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = self.collector.wait_raw(sensor, len(expected))
                    if transport == "udp":  # datagrams keep no order
                        got, expected = sorted(got), sorted(expected)
                    self.assertEqual(got, expected)
                    heads = self.collector.heads(sensor)
                    if transport == "udp":
                        heads.sort(key=lambda f: f[5])
                        kinds = sorted(self.kinds)
                    else:
                        kinds = self.kinds
                    self.assertEqual(
                        [f[:7] for f in heads],
                        [[str(FACILITY_AUTH), str(SEVERITY[k]), sensor, "varnholt", "-", k, "-"]
                         for k in kinds])

    def test_the_header_carries_the_events_time_and_a_clean_sensor_name(self):
        # A zone east of UTC shows that the offset travels unchanged; the
        # space, not allowed in HOSTNAME, becomes '_' there but stays in MSG.
        tz = None if h.WINDOWS else "Asia/Shanghai"
        r = run_exporter(self.work, "--sensor", "sensor time", "--to",
                         "tcp://127.0.0.1:%d" % self.collector.tcp, "log.log", tz=tz)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = self.collector.wait_raw("sensor_time", len(self.kinds))
        events = [json.loads(line) for line in lines]
        self.assertEqual({e["observer"]["hostname"] for e in events}, {"sensor time"})
        heads = self.collector.heads("sensor_time")
        self.assertEqual([f[7] for f in heads], [e["@timestamp"] for e in events])
        if tz is not None:
            self.assertTrue(all(e["@timestamp"].endswith("+08:00") for e in events), events[0])

    def test_an_absent_collector_fails_the_run(self):
        port = h.free_port()  # nothing listens there
        r = run_exporter(self.work, "--to", "relp://127.0.0.1:%d" % port, "log.log")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.strip(), "says why on stderr")


@unittest.skipUnless(RSYSLOGD and HAVE_RELP, SKIP_REASON)
class RelpAcrossACollectorRestart(unittest.TestCase):
    COUNT = 10000

    def setUp(self):
        # Cleanups run in reverse order, also when setUp fails half way.
        self.work = tempfile.mkdtemp(prefix="varnholt-export-relp-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.collector = Collector()
        self.addCleanup(self.collector.stop)
        self.proc = None
        self.addCleanup(self.end_exporter)

    def end_exporter(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def test_a_killed_and_restarted_collector_loses_no_event(self):
        records = generated_records(self.COUNT)
        log_path = os.path.join(self.work, "log.log")

        def append(first, end):
            with open(log_path, "ab") as f:
                f.write(b"".join(data for _, data in records[first:end]))

        append(0, 500)
        self.collector.start()
        sensor = "sensor-relp"
        env = dict(os.environ)
        if h.RUNNER:
            env.setdefault("WINEDEBUG", "-all")
        err = open(os.path.join(self.work, "exporter.stderr"), "wb")
        self.addCleanup(err.close)
        self.proc = subprocess.Popen(
            exporter("--follow", "--state", "state", "--sensor", sensor,
                     "--to", "relp://127.0.0.1:%d" % self.collector.relp, "log.log"),
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
            env=env)

        # A burst of 6000 records is on its way when the collector dies;
        # more is appended while it is away long enough for the exporter to
        # retry, and the rest once it is back on the same port.
        self.collector.wait_raw(sensor, 250)
        append(500, 6500)
        self.collector.wait_raw(sensor, 1000)
        self.collector.kill()
        before_kill = len(self.collector.raw(sensor))
        for first in range(6500, 8000, 500):
            append(first, first + 500)
            time.sleep(0.1)
        time.sleep(2.0)
        try:
            self.collector.start()
        except PortTaken as e:
            self.skipTest("while the collector was down, " + str(e))
        for first in range(8000, self.COUNT, 500):
            append(first, first + 500)
            time.sleep(0.1)

        expected = {offset for offset, _ in records}
        deadline = time.monotonic() + ARRIVAL_TIMEOUT
        while not set(offsets_of(self.collector.raw(sensor))) >= expected:
            if time.monotonic() > deadline:
                break  # the comparison below shows what is missing
            time.sleep(0.25)  # each look parses every line so far
        lines = self.collector.raw(sensor)
        missing = expected - set(offsets_of(lines))
        if missing:
            err.flush()
            with open(err.name, "rb") as f:
                said = f.read()[-3000:].decode("utf-8", "replace")
            self.fail("%d of %d events missing (first offsets %s); %d lines arrived, %d before "
                      "the kill; %s; the exporter said:\n%s"
                      % (len(missing), self.COUNT, sorted(missing)[:5], len(lines), before_kill,
                         self.collector.describe(), said))
        self.assertEqual(set(offsets_of(lines)), expected)
        # A copy sent again is the same line.
        by_offset = collections.defaultdict(set)
        for line in lines:
            by_offset[json.loads(line)["log"]["offset"]].add(line)
        self.assertEqual([o for o, v in by_offset.items() if len(v) > 1], [])

        if not h.WINDOWS:
            self.proc.send_signal(signal.SIGTERM)
            self.assertEqual(self.proc.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
