#!/usr/bin/env python3
"""Benchmark of the alerts and the metrics of varnholt-export.

    python3 bench/alert_bench.py BUILD_DIR [--quick] [--json FILE]

Needs Debian's prometheus-alertmanager. Between the exporter and a real
Alertmanager (started here on loopback) sits a small recording proxy that
notes, for every request, when Alertmanager's answer came back and which
alerts (by log_offset) it carried: that moment is the acceptance.

1. Scan: a --follow exporter on an empty log.log; 10 000 connect records
   are appended at once; prints the time from that append to Alertmanager's
   acceptance of the last alert, and the number of requests (3 rounds).
2. Follow: the real decoy takes 1 000 visitors a second from the load
   generator while the exporter follows its log.log to Alertmanager; prints
   the delay from a record's append (log.log's size polled every 0.2 ms) to
   the acceptance of its alert, median / p99 / max, and the exporter's CPU
   share of one core.
3. Metrics: an exporter whose log.log names 1 000 ports serves /metrics;
   prints the answer time, p50 / p99 / max, of 2 000 requests on one kept
   connection and of 500 on a new connection each.
Ends with one line per goal (GOAL_... below) saying whether the run meets
it. Builds nothing; every process it starts is ended by its pid.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
import run_bench  # noqa: E402
from benchlib import AppendWatch, log, percentile, say_goals as say_verdicts  # noqa: E402
import alert_engines as engines  # noqa: E402
import harness as h  # noqa: E402

# --- goals ------------------------------------------------------------------
# What the alerts and metrics are to reach; the end of the run says of each
# whether it meets it.
GOAL_SCAN_SECONDS_MAX = 2.0        # 10 000 connects: the append -> the last acceptance
GOAL_SCAN_REQUESTS_MAX = 100       # requests for those 10 000 alerts
GOAL_FOLLOW_P99_MS_MAX = 1000.0    # append -> acceptance, following the decoy at 1 000 visitors/s
GOAL_FOLLOW_CPU_SHARE_MAX = 0.05   # of one core, in that run
GOAL_METRICS_P99_MS_MAX = 10.0     # /metrics with 1 000 ports' labels, either connection kind


def say_goals(figures):
    scan_s = max(r["seconds"] for r in figures["scan"])
    scan_requests = max(r["requests"] for r in figures["scan"])
    follow, metrics_row = figures["follow"], figures["metrics"]
    metrics_p99 = max(metrics_row["kept"]["p99_ms"], metrics_row["fresh"]["p99_ms"])
    say_verdicts((
        ("scan: accepted within %.0f s" % GOAL_SCAN_SECONDS_MAX, "%.2f s" % scan_s,
         scan_s <= GOAL_SCAN_SECONDS_MAX),
        ("scan: at most %d requests" % GOAL_SCAN_REQUESTS_MAX, "%d" % scan_requests,
         scan_requests <= GOAL_SCAN_REQUESTS_MAX),
        ("follow: delay p99 < %.0f ms" % GOAL_FOLLOW_P99_MS_MAX,
         "%.1f ms" % follow["delay_p99_ms"], follow["delay_p99_ms"] < GOAL_FOLLOW_P99_MS_MAX),
        ("follow: CPU < %.0f %% of one core" % (100 * GOAL_FOLLOW_CPU_SHARE_MAX),
         "%.1f %%" % (100 * follow["cpu_share"]), follow["cpu_share"] < GOAL_FOLLOW_CPU_SHARE_MAX),
        ("/metrics p99 < %.0f ms" % GOAL_METRICS_P99_MS_MAX, "%.2f ms" % metrics_p99,
         metrics_p99 < GOAL_METRICS_P99_MS_MAX)))


def read_message(conn, buf):
    """One HTTP message (head with Content-Length, body) from conn; returns
    (message bytes, body, rest of buf) or None at the close."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[:length], rest[length:]


class RecordingProxy:
    """Forwards HTTP/1.1 requests to Alertmanager and notes, per request,
    the time its answer came back and the log offsets of its alerts."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.accepted = {}  # log_offset -> time of acceptance (first one)
        self.requests = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(conn,), daemon=True).start()

    def relay(self, conn):
        with conn, socket.create_connection(("127.0.0.1", self.upstream)) as up:
            buf, upbuf = b"", b""
            while True:
                got = read_message(conn, buf)
                if got is None:
                    return
                request, body, buf = got
                up.sendall(request)
                answer = read_message(up, upbuf)
                if answer is None:
                    return
                response, _, upbuf = answer
                now = time.monotonic()
                ok = response.split(b" ", 2)[1].startswith(b"2")
                conn.sendall(response)
                if ok:
                    offsets = [int(a["annotations"]["log_offset"]) for a in json.loads(body)]
                    with self.lock:
                        self.requests += 1
                        for o in offsets:
                            self.accepted.setdefault(o, now)

    def close(self):
        self.listener.close()


def alertmanager():
    config = engines.shipped_alertmanager_config("http://127.0.0.1:9/", 9)
    return engines.Alertmanager(config)


def exporter_args(exporter, proxy, extra=()):
    return [exporter, "--follow", "--to", "alertmanager://127.0.0.1:%d" % proxy.port,
            "--resolve-after", "5m", "--sensor", "bench"] + list(extra) + ["log.log"]


def scan(exporter, rounds):
    log("== Scan: 10 000 connect records appended at once ==")
    rows = []
    for r in range(rounds):
        with alertmanager() as am:
            proxy = RecordingProxy(am.port)
            d = tempfile.mkdtemp(prefix="varnholt-alert-bench-")
            try:
                open(os.path.join(d, "log.log"), "wb").close()
                exp = run_bench.start(exporter_args(exporter, proxy), d)
                time.sleep(1.0)
                now = datetime.now()
                stamp = (now.year, now.month, now.day, now.hour, now.minute, now.second)
                records = [h.Record("connect", "192.0.2.5", 1 + i, stamp) for i in range(10000)]
                data = h.log_bytes_of(records)
                t0 = time.monotonic()
                with open(os.path.join(d, "log.log"), "ab") as f:
                    f.write(data)
                h.wait_until(lambda: len(proxy.accepted) >= 10000, 60, "10 000 alerts accepted")
                last = max(proxy.accepted.values())
                received = am.received("firing")
                run_bench.stop(exp)
                rows.append({"seconds": last - t0, "requests": proxy.requests,
                             "received": received})
                log("round %d: last alert accepted %.3f s after the append, %d requests, "
                    "Alertmanager received %d" % (r + 1, last - t0, proxy.requests, received))
            finally:
                proxy.close()
                shutil.rmtree(d, ignore_errors=True)
    return rows


def follow(build, exporter, duration, rate):
    log("")
    log("== Follow: the decoy under %d visitors/s for %d s, alerts to Alertmanager ==" % (rate, duration))
    with alertmanager() as am, run_bench.decoy_to_follow(build) as (bench, ports, d):
        logfile = os.path.join(d, "log.log")
        proxy = RecordingProxy(am.port)
        try:
            exp = run_bench.start(exporter_args(exporter, proxy), d, stdout_name="export.txt")
            watch = AppendWatch(logfile)
            watch.start()
            time.sleep(1.0)
            cpu_before, t_before = run_bench.cpu_seconds(exp.pid), time.monotonic()
            load = bench.load(ports, "prompt", 64, duration, rate=rate, label="alerts")
            time.sleep(1.5)
            cpu_share = (run_bench.cpu_seconds(exp.pid) - cpu_before) / (time.monotonic() - t_before)
            watch.stop()
            run_bench.stop(exp)
            with proxy.lock:
                accepted = dict(proxy.accepted)
                requests = proxy.requests
            delays = watch.delays(accepted)
            if not delays:
                raise RuntimeError("no alert was accepted")
            row = {"visitors": load["ok"], "rate": load["conn_per_s"], "alerts": len(accepted),
                   "requests": requests, "delay_median_ms": 1e3 * statistics.median(delays),
                   "delay_p99_ms": 1e3 * percentile(delays, 0.99),
                   "delay_max_ms": 1e3 * max(delays), "cpu_share": cpu_share}
            log("visitors served %d (%.0f/s); alerts accepted %d in %d requests; delay append -> "
                "acceptance: median %.1f ms, p99 %.1f ms, max %.1f ms; exporter CPU %.1f %% of one "
                "core" % (row["visitors"], row["rate"], row["alerts"], requests,
                          row["delay_median_ms"], row["delay_p99_ms"], row["delay_max_ms"],
                          100 * cpu_share))
            return row
        finally:
            proxy.close()


def metrics(exporter):
    log("")
    log("== Metrics: /metrics with 1 000 ports' labels ==")
    d = tempfile.mkdtemp(prefix="varnholt-alert-bench-")
    port = h.free_port()
    try:
        now = datetime.now()
        stamp = (now.year, now.month, now.day, now.hour, now.minute, now.second)
        with open(os.path.join(d, "log.log"), "wb") as f:
            f.write(h.log_bytes_of([h.Record("connect", "192.0.2.5", 1000 + i, stamp)
                                    for i in range(1000)]))
        exp = run_bench.start([exporter, "--follow", "--to", "out.jsonl", "--metrics",
                               "127.0.0.1:%d" % port, "log.log"], d)
        request = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"

        def one(conn):
            start = time.perf_counter()
            conn.sendall(request)
            got = read_message(conn, b"")
            took = time.perf_counter() - start
            return took, got[1]

        def up():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
                    return one(c)[1].count(b'action="connect"') == 1000
            except OSError:
                return False
        h.wait_until(up, 30, "the metrics of 1 000 ports")
        kept = []
        with socket.create_connection(("127.0.0.1", port)) as c:
            for _ in range(2000):
                kept.append(one(c)[0])
        fresh = []
        for _ in range(500):
            with socket.create_connection(("127.0.0.1", port)) as c:
                start = time.perf_counter()
                c.sendall(request)
                read_message(c, b"")
                fresh.append(time.perf_counter() - start)
        size = len(one(socket.create_connection(("127.0.0.1", port)))[1])
        run_bench.stop(exp)
        row = {"bytes": size}
        for name, values in (("kept", kept), ("fresh", fresh)):
            row[name] = {"p50_ms": 1e3 * statistics.median(values),
                         "p99_ms": 1e3 * percentile(values, 0.99), "max_ms": 1e3 * max(values)}
            log("%-5s connection: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d bytes)" % (
                name, row[name]["p50_ms"], row[name]["p99_ms"], row[name]["max_ms"], size))
        return row
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="1 scan round, a 5 s follow run")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    reason = engines.skip_reason("alertmanager")
    if reason:
        raise SystemExit(reason)
    args.build = os.path.abspath(args.build)
    exporter = os.path.join(args.build, "varnholt-export")
    if not os.access(exporter, os.X_OK):
        raise SystemExit("missing %s: build the project first" % exporter)
    try:
        figures = {"scan": scan(exporter, 1 if args.quick else 3),
                   "follow": follow(args.build, exporter, 5 if args.quick else 20, 1000),
                   "metrics": metrics(exporter)}
        say_goals(figures)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
    finally:
        run_bench.stop_all()


if __name__ == "__main__":
    main()
