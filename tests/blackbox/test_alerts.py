"""Visits handed to Alertmanager, and the metrics for Prometheus, tested
with the real engines: Alertmanager, Prometheus, an SMTP sink and a
webhook receiver, each started here on loopback (alert_engines.py). The
alertmanager:// destination and the metrics endpoint run under Wine too;
the scenarios with the decoy, an outage, a cluster, a replay and
Prometheus run on Linux.

Environment: VARNHOLT_EXPORT_BIN (the exporter), VARNHOLT_SHORT_BIN (the
decoy with short waits), see harness.py."""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

import alert_engines as e
import export_harness as x
import harness as h

ARRIVAL = 120.0 if h.RUNNER else 30.0


def stamp_of(when):
    return (when.year, when.month, when.day, when.hour, when.minute, when.second)


def now_stamp(seconds_ago=0):
    return stamp_of(datetime.now() - timedelta(seconds=seconds_ago))


def visits(count, first_octets="192.0.2", port=23, seconds_ago=0, disconnects=True):
    """count connect records (each from its own address, a port each), with
    a disconnect after each when asked."""
    records = []
    for i in range(count):
        addr = "%s.%d" % (first_octets, i % 250 + 1) if count <= 250 else \
            "10.%d.%d.%d" % (i // 62500 % 256, i // 250 % 250, i % 250 + 1)
        stamp = now_stamp(seconds_ago)
        records.append(h.Record("connect", addr, port + i % 1000, stamp))
        if disconnects:
            records.append(h.Record("disconnect", addr, None, stamp))
    return records


def write_log(directory, records, name="log.log"):
    data, offsets = x.log_with_offsets(records)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)
    return offsets


def parse_time(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


class FakeAlertmanager:
    """An HTTP server in place of Alertmanager: answers every POST with
    status and body, and records the alerts of each request."""

    def __init__(self, status=200, body=b""):
        self.status = status
        self.body = body
        self.requests = []  # lists of alerts
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                data = self.rfile.read(int(self.headers["Content-Length"]))
                with outer.lock:
                    outer.requests.append((self.path, json.loads(data)))
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                self.wfile.write(outer.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def alerts(self):
        with self.lock:
            return [a for _, batch in self.requests for a in batch]


class RawAlertmanager:
    """An Alertmanager in raw bytes, for answers that http.server cannot
    give: each POST gets reply, or no answer at all when reply is None (the
    connection is then held open until the end). Records each request as
    (the number of its connection, its alerts)."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closing.set()
        self.listener.close()
        with self.lock:
            for c in self.connections:
                c.close()

    def alerts(self):
        with self.lock:
            return [a for _, batch in self.requests for a in batch]

    def _accept(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                number = len(self.connections)
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
                while len(data) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                body, data = data[:length], data[length:]
                with self.lock:
                    self.requests.append((number, json.loads(body)))
                if self.reply is None:
                    self.closing.wait()
                    return
                conn.sendall(self.reply)
        except OSError:
            return


def refused_port():
    """A loopback port where nothing listens (and none of our tests will)."""
    return h.free_port()


class WorkDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-alerts-")
        self.addCleanup(shutil.rmtree, self.dir, True)


# --- the destination ---------------------------------------------------------------


class Destination(WorkDir):
    def test_bad_command_lines_are_usage_errors(self):
        write_log(self.dir, visits(1))
        port = refused_port()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        cases = [
            (["--to", "alertmanager://"], "empty host entry"),
            (["--to", "alertmanager://127.0.0.1"], "names no port"),
            (["--to", "alertmanager://127.0.0.1:0"], "port must be a number"),
            (["--to", "alertmanager://127.0.0.1:%d,127.0.0.1:%d" % (port, port)], "twice"),
            (["--to", "alertmanager://127.0.0.1:%d," % port], "empty host entry"),
            (["--to", "alertmanager://127.0.0.1:%d" % port, "--format", "csv"], "--format"),
            (["--to", "alertmanager://127.0.0.1:%d" % port, "--resolve-after", "5x"],
             "--resolve-after"),
            (["--to", "alertmanager://127.0.0.1:%d" % port, "--resolve-after", "0s"],
             "--resolve-after"),
            (["--to", "out.jsonl", "--resolve-after", "5m"], "only to --to alertmanager://"),
            (["--metrics", "nowhere"], "--metrics"),
            (["--metrics", "127.0.0.1:99999"], "--metrics"),
            (["--metrics", "127.0.0.1:%d" % taken.getsockname()[1]], "cannot listen on"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                code, _, err = x.run(args + ["log.log"], self.dir)
                self.assertEqual(code, 2, err)
                self.assertIn(text, err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_batches_each_to_every_host_and_a_dead_host_is_reported_once(self):
        records = visits(10000, disconnects=False)
        records.insert(5, h.Record("disconnect", "10.0.0.1", None, now_stamp()))
        offsets = write_log(self.dir, records)
        dead = refused_port()
        with FakeAlertmanager() as am:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d,127.0.0.1:%d" % (am.port, dead),
                                  "log.log"], self.dir)
            self.assertEqual(code, 0, err)
            self.assertTrue(all(path == "/api/v2/alerts" for path, _ in am.requests))
            self.assertLessEqual(len(am.requests), 100)
            alerts = am.alerts()
        connects = [o for r, o in zip(records, offsets) if r.kind == "connect"]
        self.assertEqual(sorted(int(a["annotations"]["log_offset"]) for a in alerts), connects)
        # Named once, not once per request.
        self.assertEqual(err.count("127.0.0.1:%d" % dead), 1, err)
        self.assertIn("delivered to another", err)

    def test_a_refusal_names_each_host_with_its_status_and_escaped_body(self):
        write_log(self.dir, visits(3))
        with FakeAlertmanager(400, b"bad alert\x01\xff\n") as a, \
                FakeAlertmanager(503, b"") as b:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d,127.0.0.1:%d" % (a.port, b.port),
                                  "--state", "alert.state", "log.log"], self.dir)
        self.assertEqual(code, 1, err)
        self.assertIn("127.0.0.1:%d: answered HTTP 400: bad alert\\x01\\xff\\x0a" % a.port, err)
        self.assertIn("127.0.0.1:%d: answered HTTP 503" % b.port, err)
        with open(os.path.join(self.dir, "alert.state")) as f:
            self.assertEqual(json.load(f)["offset"], 0)


    def test_a_host_that_never_answers_holds_up_only_itself(self):
        write_log(self.dir, visits(3000, disconnects=False))
        for hung_first in (True, False):
            with self.subTest(hung_first=hung_first), RawAlertmanager(None) as hung, \
                    FakeAlertmanager() as healthy:
                hosts = [hung.port, healthy.port] if hung_first else [healthy.port, hung.port]
                metrics_port = h.free_port()
                follower = x.Follower(
                    ["--to", "alertmanager://" + ",".join("127.0.0.1:%d" % p for p in hosts),
                     "--metrics", "127.0.0.1:%d" % metrics_port, "log.log"], self.dir).start()
                self.addCleanup(follower.kill)
                h.wait_until(lambda: len(healthy.alerts()) == 3000, ARRIVAL,
                             "every alert at the healthy host")
                # All of them came while the hung host still held its first
                # request unanswered, and before it counted as failed.
                hung_name = "127.0.0.1:%d" % hung.port
                self.assertNotIn(hung_name, follower.stderr_text())
                self.assertGreaterEqual(len(healthy.requests), 3)
                with hung.lock:
                    self.assertEqual(len(hung.requests), 1)
                # Its failure is said once and counted.
                def failures():
                    try:
                        values = samples(metrics_text(metrics_port)[2])
                    except OSError:
                        return None
                    return values.get("varnholt_export_delivery_failures_total") or None
                self.assertEqual(h.wait_until(failures, ARRIVAL, "the failure counted"), 1)
                err = follower.stderr_text()
                self.assertEqual(len([l for l in err.splitlines() if hung_name in l]), 1, err)
                self.assertIn("delivered to another", err)
                with hung.lock:
                    self.assertEqual(len(hung.requests), 1)
                if h.WINDOWS:
                    follower.kill()  # Wine passes no stop signal on
                else:
                    self.assertEqual(follower.stop(), 0)

    def test_interim_heads_and_answers_without_a_body_keep_the_connection(self):
        write_log(self.dir, visits(2500, disconnects=False))
        replies = {
            "interim heads": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                             b"Link: </x.css>; rel=preload\r\n\r\n"
                             b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
            "no content": b"HTTP/1.1 204 No Content\r\n\r\n",
        }
        for name, reply in replies.items():
            with self.subTest(name), RawAlertmanager(reply) as am:
                code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d" % am.port, "log.log"],
                                     self.dir)
                self.assertEqual(code, 0, err)
                self.assertEqual(len(am.alerts()), 2500)
                # Several requests, all on the one kept connection.
                self.assertGreaterEqual(len(am.requests), 3)
                self.assertEqual({number for number, _ in am.requests}, {0})


@unittest.skipIf(e.skip_reason("alertmanager"), e.skip_reason("alertmanager"))
class RealAlertmanager(WorkDir):
    def config(self, webhook_url="http://127.0.0.1:9/", smtp_port=9):
        return e.shipped_alertmanager_config(webhook_url, smtp_port)

    def test_each_connect_is_one_alert_and_a_copy_merges_into_it(self):
        records = visits(3) + [h.Record("connect", "198.51.100.7", 3389, now_stamp())]
        offsets = write_log(self.dir, records)
        sensor = 'sensor "7"'
        with e.Alertmanager(self.config()) as am:
            args = ["--to", "alertmanager://127.0.0.1:%d" % am.port, "--sensor", sensor,
                    "--resolve-after", "1h", "log.log"]
            code, _, err = x.run(args, self.dir)
            self.assertEqual(code, 0, err)
            code, lines, err = x.run(["--sensor", sensor, "log.log"], self.dir)
            events = {ev["log"]["offset"]: ev for ev in map(json.loads, lines.splitlines())}
            alerts = am.alerts()
            # The same records again: the same label sets, merged.
            code, _, err = x.run(args, self.dir)
            self.assertEqual(code, 0, err)
            self.assertEqual(len(am.alerts()), len(alerts))
        connects = [(r, o) for r, o in zip(records, offsets) if r.kind == "connect"]
        self.assertEqual(len(alerts), len(connects))
        by_offset = {int(a["annotations"]["log_offset"]): a for a in alerts}
        for record, offset in connects:
            alert = by_offset[offset]
            self.assertEqual(alert["labels"], {
                "alertname": "HoneypotConnection", "sensor": sensor, "source_ip": record.addr,
                "destination_port": str(record.port), "severity": "warning",
                "visit": "%04d-%02d-%02dT%02d:%02d:%02d/%d" % (record.stamp + (offset,))})
            self.assertEqual(alert["annotations"], {
                "summary": "%s connected to port %d on %s" % (record.addr, record.port, sensor),
                "message": x.message_of(record), "log_offset": str(offset),
                "log_path": "log.log"})
            start = parse_time(events[offset]["@timestamp"])
            self.assertEqual(parse_time(alert["startsAt"]), start)
            self.assertEqual(parse_time(alert["endsAt"]) - start, timedelta(hours=1))
            self.assertEqual(alert["status"]["state"], "active")


# --- the metrics endpoint -------------------------------------------------------------


def metrics_text(port, path="/metrics"):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode(), body.decode()


def read_answer(sock, data=b""):
    """One whole answer of the metrics endpoint from sock (after the bytes
    already read, data): (status, body, the bytes after it), or None when
    the connection closed first."""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return int(head.split()[1]), rest[:length], rest[length:]


def answers_until_close(sock):
    """The statuses of every answer until the endpoint closes; fails on
    bytes that form no whole answer."""
    statuses = []
    data = b""
    while True:
        answer = read_answer(sock, data)
        if answer is None:
            break
        status, body, data = answer
        assert b"varnholt_build_info" in body or status != 200, body
        statuses.append(status)
    return statuses


def samples(text):
    """{'name{labels}': value} of a metrics page."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


class MetricsExporter:
    """A follow run with --metrics, delivering to a file."""

    def __init__(self, directory, extra=()):
        self.port = h.free_port()
        self.dir = directory
        self.follower = x.Follower(["--metrics", "127.0.0.1:%d" % self.port, "--to", "out.jsonl"]
                                   + list(extra) + ["log.log"], directory)

    def __enter__(self):
        self.follower.start()

        def up():
            if not self.follower.alive():
                raise AssertionError("exporter ended: " + self.follower.stderr_text())
            try:
                return metrics_text(self.port)[0] == 200
            except OSError:
                return False
        h.wait_until(up, ARRIVAL, "the metrics endpoint")
        return self

    def __exit__(self, *exc):
        self.follower.kill()
        self.follower.remove_stderr()


class Metrics(WorkDir):
    def test_the_counters_follow_the_log_without_a_source_address(self):
        records = visits(5, port=23) + [h.Record("connect", "192.0.2.99", 2323, now_stamp())]
        junk = b"\x00junk that forms no record\xff"
        head, _ = x.log_with_offsets(records[:4])
        tail, _ = x.log_with_offsets(records[4:])
        with open(os.path.join(self.dir, "log.log"), "wb") as f:
            f.write(head + junk + tail)
        with MetricsExporter(self.dir) as m:
            x.wait_events(os.path.join(self.dir, "out.jsonl"), len(records))
            def settled():
                text = metrics_text(m.port)[2]
                return text if samples(text).get("varnholt_export_delivered_events_total") == \
                    len(records) else None
            text = h.wait_until(settled, ARRIVAL, "every event counted as delivered")
            status, head, _ = metrics_text(m.port)
        values = samples(text)
        expected = {
            'varnholt_events_total{action="connect",port="23"}': 1,
            'varnholt_events_total{action="connect",port="24"}': 1,
            'varnholt_events_total{action="connect",port="2323"}': 1,
            'varnholt_events_total{action="disconnect"}': 5,
            "varnholt_export_delivered_events_total": len(records),
            "varnholt_export_delivery_failures_total": 0,
            "varnholt_export_pending_bytes": 0,
            "varnholt_export_skipped_bytes_total": len(junk),
            'varnholt_build_info{version="1.0"}': 1,
        }
        for key, value in expected.items():
            self.assertEqual(values.get(key), value, key)
        self.assertEqual(sum(v for k, v in values.items() if k.startswith("varnholt_events_total")),
                         len(records))
        newest = datetime(*records[-1].stamp).timestamp()
        self.assertEqual(values["varnholt_last_event_timestamp_seconds"], newest)
        self.assertIn("text/plain; version=0.0.4", head)
        self.assertNotRegex(text, r"\d+\.\d+\.\d+\.\d+")
        for family in ("varnholt_events_total", "varnholt_last_event_timestamp_seconds",
                       "varnholt_export_delivered_events_total",
                       "varnholt_export_delivery_failures_total", "varnholt_export_pending_bytes",
                       "varnholt_export_skipped_bytes_total", "varnholt_build_info"):
            self.assertIn("# HELP %s " % family, text)
            self.assertRegex(text, r"# TYPE %s (counter|gauge)\n" % family)
        if e.PROMTOOL:
            lint = subprocess.run([e.PROMTOOL, "check", "metrics"], input=text.encode(),
                                  capture_output=True, timeout=60)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

    def test_requests_on_one_kept_connection_get_one_answer_each(self):
        write_log(self.dir, visits(2))
        get = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
        last = b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with MetricsExporter(self.dir) as m:
            with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
                s.sendall(get)
                status, _, extra = read_answer(s)
                self.assertEqual((status, extra), (200, b""))
                s.sendall(last)
                self.assertEqual(answers_until_close(s), [200])
            with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
                s.sendall(get + get + last)
                self.assertEqual(answers_until_close(s), [200, 200, 200])
            # The absolute-form a proxy sends, which a server must take.
            with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
                s.sendall(b"GET http://127.0.0.1:%d/metrics HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n" % m.port)
                self.assertEqual(answers_until_close(s), [200])

    def test_a_scrape_is_not_pushed_out_before_its_request_is_read(self):
        write_log(self.dir, visits(2))
        with MetricsExporter(self.dir) as m:
            held = []
            try:
                def connect():
                    held.append(socket.create_connection(("127.0.0.1", m.port), timeout=10))
                    return held[-1]
                scraper = connect()  # its request comes late
                for _ in range(62):
                    connect()
                kept = connect()
                kept.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_answer(kept)[0], 200)
                # The 65th: the answered and idle one makes room, not the
                # older one still to send its request.
                connect()
                time.sleep(0.3)
                scraper.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(answers_until_close(scraper), [200])
            finally:
                for s in held:
                    s.close()

    def test_hostile_clients_neither_stop_it_nor_delay_delivery(self):
        write_log(self.dir, visits(2))
        out = os.path.join(self.dir, "out.jsonl")
        with MetricsExporter(self.dir) as m:
            x.wait_events(out, 4)
            answers = {}
            for name, request in [("other path", b"GET /other HTTP/1.1\r\nHost: x\r\n\r\n"),
                                  ("post", b"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
                                  ("junk", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"),
                                  ("1 MB header", b"GET /metrics HTTP/1.1\r\nX: " +
                                   b"a" * (1 << 20) + b"\r\n\r\n")]:
                with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
                    try:
                        s.sendall(request)
                    except OSError:
                        pass  # the server may close on a flood before it is all sent
                    try:
                        answers[name] = s.recv(200)
                    except OSError:
                        answers[name] = b""
            self.assertTrue(answers["other path"].startswith(b"HTTP/1.1 404"), answers)
            self.assertTrue(answers["post"].startswith(b"HTTP/1.1 405"), answers)
            self.assertTrue(answers["junk"].startswith(b"HTTP/1.1 400"), answers)
            self.assertTrue(answers["1 MB header"].startswith(b"HTTP/1.1 431"), answers)

            idle = []
            try:
                for _ in range(200):
                    idle.append(socket.create_connection(("127.0.0.1", m.port), timeout=10))
                # Delivery goes on, and the endpoint still answers beside them.
                x.append(os.path.join(self.dir, "log.log"), x.log_with_offsets(visits(3))[0])
                x.wait_events(out, 10)
                self.assertEqual(metrics_text(m.port)[0], 200)
                # The crowd is bounded: older ones made room for newer ones,
                # and the silent rest is dropped after 5 s.
                def closed(s):
                    s.settimeout(0)
                    try:
                        return s.recv(1) == b""
                    except BlockingIOError:
                        return False
                    except OSError:
                        return True
                pushed_out = sum(1 for s in idle if closed(s))
                self.assertGreaterEqual(pushed_out, 200 - 64)
                h.wait_until(lambda: all(closed(s) for s in idle), 30, "the idle clients dropped")
            finally:
                for s in idle:
                    s.close()
            self.assertTrue(m.follower.alive(), m.follower.stderr_text())


# --- with the decoy and the real engines (Linux) ----------------------------------------


def mail_text(message):
    """The text/plain part of a mail."""
    for part in message.walk():
        if part.get_content_type() == "text/plain":
            return part.get_payload(decode=True).decode()
    raise AssertionError("a mail without text: %s" % message)


def ports_touched(mail):
    """[(port, visits)] as the mail lists them."""
    line = re.search(r"^Ports touched \(visits\): (.*)$", mail, re.M).group(1)
    return [(int(p), int(n)) for p, n in re.findall(r"(\d+) \((\d+)\)", line)]


def empty_headings(text):
    """The lines of a mail that end in a colon with nothing under them:
    a heading of a section that has nothing to say."""
    lines = text.rstrip("\n").split("\n")
    return [line for i, line in enumerate(lines) if line.endswith(":")
            and (i + 1 == len(lines) or not lines[i + 1].strip())]


VISIT_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+  port (\d+)$", re.M)


def connect_from(source, port):
    with socket.socket() as s:
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))


@h.posix_only("the engines and the decoy run side by side on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "smtp"), e.skip_reason("alertmanager", "smtp"))
class Grouping(unittest.TestCase):
    GROUP_WAIT = 3
    RESOLVE_AFTER = 8

    def test_one_notification_and_one_mail_per_visitor_then_resolved_and_a_silence(self):
        ports = h.free_ports(50)
        with e.Webhook() as hook, e.MailSink() as mail, \
                e.Alertmanager(e.shipped_alertmanager_config(
                    hook.url, mail.port, group_wait="%ds" % self.GROUP_WAIT,
                    group_interval="2s")) as am, \
                h.Decoy(ports, short_waits=True) as decoy:
            follower = x.Follower(["--to", "alertmanager://127.0.0.1:%d" % am.port, "--sensor",
                                   "sensor-1", "--resolve-after", "%ds" % self.RESOLVE_AFTER,
                                   "--state", "alert.state", "log.log"], decoy.dir)
            with follower:
                # The scan within one second of the clock, so that its alerts
                # all resolve in the same moment.
                while time.time() % 1 > 0.3:
                    time.sleep(0.01)
                first = time.monotonic()
                threads = [threading.Thread(target=connect_from, args=("127.0.0.2", p))
                           for p in ports]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                for _ in range(2):
                    connect_from("127.0.0.2", ports[0])
                connect_from("127.0.0.3", ports[0])

                fired = h.wait_until(lambda: hook.for_source("127.0.0.2", "firing"), ARRIVAL,
                                     "the scan's notification")
                h.wait_until(lambda: hook.for_source("127.0.0.3", "firing"), ARRIVAL,
                             "the visit's notification")
                when, scan = fired[0]
                self.assertLessEqual(when - first, self.GROUP_WAIT + 2)
                # One alert per visit.
                self.assertEqual(sorted(int(a["labels"]["destination_port"]) for a in scan["alerts"]),
                                 sorted(ports + [ports[0]] * 2))
                h.wait_until(lambda: len(mail.messages()) >= 2, ARRIVAL, "two mails")
                for source in ("127.0.0.2", "127.0.0.3"):
                    h.wait_until(lambda: hook.for_source(source, "resolved"), ARRIVAL,
                                 "the resolved notification of " + source)
                time.sleep(3)  # room for a second notification, if one came
                for source in ("127.0.0.2", "127.0.0.3"):
                    # One notification of the scan, however its alerts end.
                    self.assertEqual(len(hook.news(source)), 1, [
                        (round(t - first, 1), n["status"],
                         sorted((a["status"], a["labels"]["destination_port"], a["endsAt"])
                                for a in n["alerts"])) for t, n in hook.for_source(source)])
                    self.assertEqual(len(hook.for_source(source, "resolved")), 1, source)
                mails = mail.messages()
                self.assertEqual(len(mails), 2)
                by_subject = {m["Subject"]: mail_text(m) for m in mails}
                scan_mail = next(t for s, t in by_subject.items() if "127.0.0.2" in s)
                self.assertIn("probed 50 port(s) on sensor-1 in 52 visit(s)",
                              next(s for s in by_subject if "127.0.0.2" in s))
                touched = ports_touched(scan_mail)
                self.assertEqual([p for p, _ in touched], sorted(ports))
                self.assertEqual(dict(touched)[ports[0]], 3)
                self.assertRegex(scan_mail, r"First: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
                self.assertRegex(scan_mail, r"Last: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d")

                # Muted as the README shows it: nothing more for that source.
                am.amtool("silence", "add", "source_ip=127.0.0.3", "--comment=known scanner",
                          "--duration=1h")
                before = len(hook.notifications), len(mail.messages())
                connect_from("127.0.0.3", ports[1])
                h.wait_until(lambda: any(a["labels"]["destination_port"] == str(ports[1])
                                         and a["labels"]["source_ip"] == "127.0.0.3"
                                         for a in am.alerts()), ARRIVAL, "the silenced alert")
                time.sleep(self.GROUP_WAIT + 3)
                self.assertEqual((len(hook.notifications), len(mail.messages())), before)
                self.assertTrue(follower.alive(), follower.stderr_text())


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "smtp"), e.skip_reason("alertmanager", "smtp"))
class MailText(WorkDir):
    def test_ports_in_numeric_order_with_their_visits_and_a_line_per_visit(self):
        ports = [110, 11211, 135, 143, 1433, 1521, 21, 22, 23] + [23] * 2 + [22] * 14
        stamp = now_stamp()
        records = [h.Record("connect", "198.51.100.20", p, stamp) for p in ports]
        write_log(self.dir, records)
        with e.MailSink() as mail, \
                e.Alertmanager(e.shipped_alertmanager_config("http://127.0.0.1:9/", mail.port,
                                                             group_wait="1s")) as am:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d" % am.port, "--sensor",
                                  "sensor-1", "--resolve-after", "1h", "log.log"], self.dir)
            self.assertEqual(code, 0, err)
            message = h.wait_until(lambda: mail.messages(), ARRIVAL, "the mail")[0]
        text = mail_text(message)
        self.assertEqual(message["Subject"],
                         "[FIRING] 198.51.100.20 probed 9 port(s) on sensor-1 in 25 visit(s)")
        self.assertEqual(ports_touched(text), [(21, 1), (22, 15), (23, 3), (110, 1), (135, 1),
                                               (143, 1), (1433, 1), (1521, 1), (11211, 1)])
        self.assertIn("Visits: 25 to 9 port(s)\n", text)
        when = datetime(*stamp).strftime("%Y-%m-%d %H:%M:%S")
        self.assertIn("First: " + when, text)
        self.assertIn("Last: " + when, text)
        # A line per visit, with its time, by port, cut at 20.
        lines = VISIT_LINE.findall(text)
        self.assertEqual(list(map(int, lines)), sorted(ports)[:20])
        self.assertTrue(all(l.startswith(when) for l in text.splitlines()
                            if VISIT_LINE.match(l)), text)
        self.assertIn("\nand 5 more", text)
        for noise in ("offset", "log.log", "connected to port"):
            self.assertNotIn(noise, text)


@h.posix_only("the engines run on Linux; the Windows run covers the destination itself")
@unittest.skipIf(e.skip_reason("alertmanager"), e.skip_reason("alertmanager"))
class Outage(WorkDir):
    def test_alertmanager_down_and_the_exporter_killed_loses_no_alert(self):
        log = os.path.join(self.dir, "log.log")
        state = os.path.join(self.dir, "alert.state")
        config = e.shipped_alertmanager_config("http://127.0.0.1:9/", 9)
        am = e.Alertmanager(config)
        args = ["--to", "alertmanager://127.0.0.1:%d" % am.port, "--resolve-after", "1h",
                "--state", "alert.state", "log.log"]
        try:
            am.start()
            before = visits(20, "192.0.2")
            offsets = write_log(self.dir, before)
            size_before = os.path.getsize(log)
            first = x.Follower(args, self.dir).start()
            self.addCleanup(first.kill)
            h.wait_until(lambda: len(am.alerts()) == 20, ARRIVAL, "the first visits")
            am.stop()
            stopped = time.monotonic()
            during, _ = x.log_with_offsets(visits(30, "198.51.100"))
            for i in range(0, len(during), len(during) // 6):
                x.append(log, during[i:i + len(during) // 6])
                time.sleep(0.5)
            # The cursor never passes an alert that Alertmanager did not take.
            h.wait_until(lambda: "failed" in first.stderr_text(), ARRIVAL, "a failed delivery")
            first.kill()
            with open(state) as f:
                offset = json.load(f)["offset"]
            self.assertLessEqual(offset, size_before)
            self.assertGreaterEqual(offset, offsets[-1])
            second = x.Follower(args, self.dir).start()
            self.addCleanup(second.kill)
            time.sleep(max(0.0, 10 - (time.monotonic() - stopped)))
            am.start()
            h.wait_until(lambda: len(am.alerts()) == 30, ARRIVAL, "the visits of the outage")
            addresses = sorted(a["labels"]["source_ip"] for a in am.alerts())
            self.assertEqual(addresses, sorted("198.51.100.%d" % (i + 1) for i in range(30)))
            def saved():
                with open(state) as f:
                    return json.load(f)["offset"] == os.path.getsize(log)
            h.wait_until(saved, ARRIVAL, "the cursor at the end")
            self.assertIn("works again", second.stderr_text())
        finally:
            am.close()


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager"), e.skip_reason("alertmanager"))
class Restart(WorkDir):
    # Longer than a restart takes, so that it comes between the post and
    # the group's notification.
    GROUP_WAIT = 20

    def test_an_alertmanager_restarted_before_it_notified_gets_the_alert_again(self):
        write_log(self.dir, [h.Record("connect", "192.0.2.60", 23, now_stamp())])
        with e.Webhook() as hook:
            am = e.Alertmanager(e.shipped_alertmanager_config(
                hook.url, 9, group_wait="%ds" % self.GROUP_WAIT))
            try:
                am.start()
                follower = x.Follower(["--to", "alertmanager://127.0.0.1:%d" % am.port,
                                       "--resolve-after", "1h", "log.log"], self.dir).start()
                self.addCleanup(follower.kill)
                h.wait_until(lambda: am.alerts(), ARRIVAL, "the alert posted")
                # Alertmanager keeps its alerts in memory only: a restart
                # loses this one before its group was due.
                am.stop()
                self.assertEqual(hook.notifications, [], "notified before the restart")
                am.start()
                self.assertEqual(am.alerts(), [])
                # Re-sent within a minute, then the group's wait.
                notified = h.wait_until(lambda: hook.for_source("192.0.2.60", "firing"),
                                        60 + self.GROUP_WAIT + ARRIVAL, "the notification")
                self.assertEqual([a["labels"]["destination_port"] for a in notified[0][1]["alerts"]],
                                 ["23"])
                self.assertTrue(follower.alive(), follower.stderr_text())
            finally:
                am.close()


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager"), e.skip_reason("alertmanager"))
class Cluster(WorkDir):
    def test_two_peers_notify_once_and_one_alone_still_takes_the_alerts(self):
        c1, c2 = h.free_ports(2)
        with e.Webhook() as hook:
            config = e.shipped_alertmanager_config(hook.url, 9, group_wait="1s")
            a = e.Alertmanager(config, cluster=(c1, [c2]), peer_timeout="3s")
            b = e.Alertmanager(config, cluster=(c2, [c1]), peer_timeout="3s")
            try:
                a.start()
                b.start()
                h.wait_until(lambda: len(json.loads(e.http_get(a.url + "/api/v2/status")[1])
                                         ["cluster"]["peers"]) == 2, ARRIVAL, "the cluster formed")
                write_log(self.dir, [h.Record("connect", "192.0.2.10", 23, now_stamp())])
                follower = x.Follower(["--to", "alertmanager://127.0.0.1:%d,127.0.0.1:%d"
                                       % (a.port, b.port), "--resolve-after", "1h",
                                       "log.log"], self.dir).start()
                self.addCleanup(follower.kill)
                h.wait_until(lambda: hook.for_source("192.0.2.10"), ARRIVAL, "the notification")
                time.sleep(3 + 3)  # past the second peer's wait of one peer timeout
                self.assertEqual(len(hook.for_source("192.0.2.10")), 1)
                b.stop()
                x.append(os.path.join(self.dir, "log.log"), x.record_bytes(
                    h.Record("connect", "192.0.2.11", 23, now_stamp())))
                h.wait_until(lambda: hook.for_source("192.0.2.11"), ARRIVAL,
                             "the notification with one peer down")
                time.sleep(3)
                self.assertEqual(len(hook.for_source("192.0.2.11")), 1)
                self.assertEqual({al["labels"]["source_ip"] for al in a.alerts()},
                                 {"192.0.2.10", "192.0.2.11"})
                h.wait_until(lambda: "127.0.0.1:%d" % b.port in follower.stderr_text(), ARRIVAL,
                             "the stopped peer reported")
                self.assertTrue(follower.alive())
            finally:
                a.close()
                b.close()


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "smtp"), e.skip_reason("alertmanager", "smtp"))
class Replay(WorkDir):
    def test_an_old_log_pages_nobody(self):
        write_log(self.dir, visits(40, seconds_ago=2 * 3600))
        with e.Webhook() as hook, e.MailSink() as mail, \
                e.Alertmanager(e.shipped_alertmanager_config(hook.url, mail.port,
                                                             group_wait="1s")) as am:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d" % am.port,
                                  "--resolve-after", "5m", "log.log"], self.dir)
            self.assertEqual(code, 0, err)
            self.assertEqual(am.received("resolved"), 40)
            time.sleep(5)
            self.assertEqual(hook.notifications, [])
            self.assertEqual(mail.messages(), [])


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("prometheus"), e.skip_reason("prometheus"))
class PrometheusScrape(WorkDir):
    def test_prometheus_counts_every_record(self):
        records = visits(25) + visits(5, "198.51.100", port=80, disconnects=False)
        write_log(self.dir, records)
        with MetricsExporter(self.dir) as m:
            with open(os.path.join(e.EXAMPLES, "prometheus-varnholt.yml")) as f:
                config = f.read().replace("scrape_interval: 15s", "scrape_interval: 1s") \
                    .replace("127.0.0.1:9470", "127.0.0.1:%d" % m.port)
            shutil.copy(os.path.join(e.EXAMPLES, "varnholt-rules.yml"), self.dir)
            with e.Prometheus(config) as prom:
                shutil.copy(os.path.join(e.EXAMPLES, "varnholt-rules.yml"), prom.dir)
                h.wait_until(lambda: prom.query("sum(varnholt_events_total)") == len(records)
                             or time.sleep(0.2), ARRIVAL, "Prometheus's sum of the events")
                self.assertEqual(prom.query('varnholt_events_total{action="connect",port="80"}'), 1)
                self.assertEqual(prom.query('up{job="varnholt"}'), 1)


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "prometheus", "smtp"),
                 e.skip_reason("alertmanager", "prometheus", "smtp"))
class HealthMail(WorkDir):
    def test_an_exporter_down_is_told_as_such_not_as_an_empty_visit(self):
        # Prometheus with the shipped job and rules scrapes an exporter that
        # is not there; VarnholtExportDown fires at once instead of after
        # 5 minutes, and reaches the shipped route.
        gone = h.free_port()
        with e.Webhook() as hook, e.MailSink() as mail, \
                e.Alertmanager(e.shipped_alertmanager_config(hook.url, mail.port,
                                                             group_wait="1s")) as am:
            with open(os.path.join(e.EXAMPLES, "prometheus-varnholt.yml")) as f:
                config = f.read()
            for old, new in [("scrape_interval: 15s", "scrape_interval: 1s"),
                             ("evaluation_interval: 15s", "evaluation_interval: 1s"),
                             ("'127.0.0.1:9470'", "'127.0.0.1:%d'" % gone),
                             ("'127.0.0.1:9093'", "'127.0.0.1:%d'" % am.port)]:
                self.assertIn(old, config)
                config = config.replace(old, new)
            with open(os.path.join(e.EXAMPLES, "varnholt-rules.yml")) as f:
                rules = f.read()
            self.assertIn("for: 5m", rules)
            prom = e.Prometheus(config)
            with open(os.path.join(prom.dir, "varnholt-rules.yml"), "w") as f:
                f.write(rules.replace("for: 5m", "for: 0s"))
            with prom:
                message = h.wait_until(lambda: mail.messages(), ARRIVAL, "the health mail")[0]
                posted = h.wait_until(lambda: hook.notifications, ARRIVAL, "the health hook")
        instance = "127.0.0.1:%d" % gone
        self.assertEqual(message["Subject"],
                         "[FIRING] the metrics of varnholt-export on %s cannot be scraped"
                         % instance)
        text = mail_text(message)
        self.assertRegex(text, r"(?m)^VarnholtExportDown \(critical\): firing since "
                               r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
        self.assertIn("\nExporter: %s (job varnholt)\n" % instance, text)
        self.assertIn("\nWhat: the metrics of varnholt-export on %s cannot be scraped\n"
                      % instance, text)
        self.assertIn("\nWhat to do: Nothing has answered on that address", text)
        for visit in ("Visit", "probed", "port(s)", "Sensor"):
            self.assertNotIn(visit, text)
        self.assertEqual(empty_headings(text), [], text)
        # The hooks hear of it as of the visits, grouped by rule and exporter.
        self.assertEqual(posted[0][1]["groupLabels"],
                         {"alertname": "VarnholtExportDown", "instance": instance})


@h.posix_only("the tools run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "prometheus"),
                 e.skip_reason("alertmanager", "prometheus"))
class ShippedExamples(unittest.TestCase):
    def check(self, args):
        result = subprocess.run(args, cwd=e.EXAMPLES, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return (result.stdout + result.stderr).decode()

    def test_each_tool_accepts_its_file(self):
        out = self.check([e.AMTOOL, "check-config", "alertmanager.yml"])
        self.assertIn("1 templates", out)
        self.check([e.PROMTOOL, "check", "config", "prometheus-varnholt.yml"])
        self.assertIn("3 rules found", self.check([e.PROMTOOL, "check", "rules",
                                                   "varnholt-rules.yml"]))

    def test_the_rules_fire_when_delivery_stalls_or_fails(self):
        tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                             "varnholt-rules.test.yml")
        self.check([e.PROMTOOL, "test", "rules", tests])


if __name__ == "__main__":
    unittest.main()


def scan_line(source, ports, kinds, probes, first, last, sensor="sensor-1"):
    """A record in the scan watcher's exact form (src/scan/scan_record.cpp)."""
    def rfc3339(when):
        return when.astimezone().isoformat(timespec="seconds")
    return ('{"@timestamp":"%s","event":{"kind":"event","category":["network",'
            '"intrusion_detection"],"type":["info"],"action":"scan","dataset":"varnholt.scan"},'
            '"source":{"ip":"%s"},"destination":{"port":%d},"observer":{"hostname":"%s",'
            '"type":"honeypot","product":"Varnholt","version":"1.0"},"varnholt":{"scan":{'
            '"ports":[%s],"kind":[%s],"probes":%d,"first":"%s","last":"%s","sources":1,'
            '"verified":false},"watcher":{"lost":0,"merged":0,"limited":0}},"message":'
            '"Scan from %s: %d probes to %d ports (%s); unverified source"}'
            % (rfc3339(first), source, ports[0], sensor, ",".join(map(str, ports)),
               ",".join('"%s"' % k for k in kinds), probes, rfc3339(first), rfc3339(last),
               source, probes, len(ports), ",".join(kinds)))


@h.posix_only("the engines run on Linux")
@unittest.skipIf(e.skip_reason("alertmanager", "smtp"), e.skip_reason("alertmanager", "smtp"))
class ScanAlerts(WorkDir):
    def test_a_visitor_that_scanned_and_connected_gets_one_notification(self):
        now = datetime.now()
        scans = [scan_line("198.51.100.30", [21, 22, 23, 80, 443], ["syn", "fin"], 12,
                           now - timedelta(seconds=6), now - timedelta(seconds=2)),
                 scan_line("198.51.100.31", [8080], ["null"], 1, now, now)]
        write_log(self.dir, [h.Record("connect", "198.51.100.30", 23, now_stamp()),
                             h.Record("connect", "198.51.100.30", 22, now_stamp())])
        # A collector's events.jsonl: the watcher's records beside the
        # decoy's events, as the sensor's exporters forward them.
        code, visits_jsonl, err = x.run(["--sensor", "sensor-1", "log.log"], self.dir)
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir, "events.jsonl"), "wb") as f:
            f.write(("\n".join(scans) + "\n").encode() + visits_jsonl)
        with e.Webhook() as hook, e.MailSink() as mail, \
                e.Alertmanager(e.shipped_alertmanager_config(hook.url, mail.port,
                                                             group_wait="3s")) as am:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d" % am.port,
                                  "--sensor", "collector-1", "--resolve-after", "1h",
                                  "events.jsonl"], self.dir)
            self.assertEqual(code, 0, err)
            h.wait_until(lambda: len(mail.messages()) >= 2, ARRIVAL, "two mails")
            time.sleep(4)  # room for a second notification, if one came
            both = hook.news("198.51.100.30")
            self.assertEqual(len(both), 1, both)
            alerts = both[0][1]["alerts"]
            self.assertEqual(sorted(a["labels"]["alertname"] for a in alerts),
                             ["HoneypotConnection", "HoneypotConnection", "HoneypotScan"])
            scan = next(a for a in alerts if a["labels"]["alertname"] == "HoneypotScan")
            self.assertEqual(scan["labels"]["sensor"], "sensor-1")
            self.assertEqual(scan["annotations"]["ports"], "21-23,80,443")
            self.assertEqual(scan["annotations"]["kinds"], "syn,fin")
            self.assertEqual(scan["annotations"]["probes"], "12")
            self.assertEqual(scan["annotations"]["verified"], "false")
            self.assertEqual(len(hook.news("198.51.100.31")), 1)
            mails = {m["Subject"]: mail_text(m) for m in mail.messages()}
            self.assertEqual(len(mails), 2, list(mails))
        subject, text = next((s, t) for s, t in mails.items() if "198.51.100.30" in s)
        self.assertEqual(subject, "[FIRING] 198.51.100.30 probed 2 port(s) on sensor-1 in 2 "
                                  "visit(s) and scanned it 1 time(s)")
        self.assertIn("Visits: 2 to 2 port(s)\n", text)
        self.assertEqual(ports_touched(text), [(22, 1), (23, 1)])
        self.assertIn("the source address is not verified", text)
        self.assertRegex(text, r"\d\d:\d\d:\d\d \S+  12 probe\(s\) \(syn,fin\) to port\(s\) "
                               r"21-23,80,443, the last at ")
        self.assertEqual(empty_headings(text), [], text)
        only_scan = next(s for s in mails if "198.51.100.31" in s)
        self.assertEqual(only_scan,
                         "[FIRING] 198.51.100.31 scanned sensor-1 1 time(s) (unverified source)")
        # A scan alone: what happened, and no section of visits it had none of.
        text = mails[only_scan]
        self.assertIn("Source: 198.51.100.31 (not verified", text)
        self.assertIn("\nSensor: sensor-1\n", text)
        self.assertIn("\nScans: 1 (", text)
        self.assertRegex(text, r"\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+  1 probe\(s\) \(null\) to "
                               r"port\(s\) 8080, the last at ")
        for absent in ("Visit", "Ports touched", "0 port(s)", "port(s) on"):
            self.assertNotIn(absent, text)
        self.assertEqual(empty_headings(text), [], text)

    def test_scan_overflow_and_noise_raise_no_alert(self):
        # Neither names a source to alert on; a scan beside them does.
        now = datetime.now()
        scan = scan_line("198.51.100.40", [22], ["syn"], 3, now, now)
        overflow = scan.replace('"action":"scan"', '"action":"scan-overflow"').replace(
            '"source":{"ip":"198.51.100.40"},', "").replace('"sources":1', '"sources":70')
        noise = overflow.replace('"action":"scan-overflow"', '"action":"scan-noise"')
        with open(os.path.join(self.dir, "scans.jsonl"), "w") as f:
            f.write("\n".join([overflow, noise, scan]) + "\n")
        with e.Alertmanager(e.shipped_alertmanager_config("http://127.0.0.1:9/", 9)) as am:
            code, _, err = x.run(["--to", "alertmanager://127.0.0.1:%d" % am.port,
                                  "--resolve-after", "1h", "scans.jsonl"], self.dir)
            self.assertEqual(code, 0, err)
            alerts = am.alerts()
        self.assertEqual([(a["labels"]["alertname"], a["labels"]["source_ip"]) for a in alerts],
                         [("HoneypotScan", "198.51.100.40")])
