#!/usr/bin/env python3
"""Benchmark of varnholt-export.

    python3 bench/export_bench.py BUILD_DIR [--records N] [--quick]

1. Plain run: the JSON lines of a log.log of N records (default one million,
   about 66 MB, made by make_log.py), written by BUILD_DIR/varnholt-export
   and by the obvious shell pipeline (export_yardstick.sh: iconv into mawk),
   side by side on the same file, each pinned to one CPU; prints wall time,
   CPU time, records per second, the speed-up, and the exporter's peak
   resident memory, and checks that both wrote the same events.
2. Memory against file size: peak resident memory for N/10, N and 3 N.
3. Follow: the real decoy (BUILD_DIR/varnholt) takes about 1 000 visitors a
   second from BUILD_DIR/bench/varnholt_loadgen while the exporter follows
   its log.log into a pipe; prints the delay from a record's append (seen
   by polling the file's size every 0.2 ms, so delays below that read as 0
   or slightly negative) to the arrival of its
   event, median / p99 / max, and the exporter's CPU share of one core.
4. JSON lines as input: the exporter's own JSON lines of those N records
   (what a fleet collector's events.jsonl holds), read by the exporter
   pinned to one CPU into a file (JSON lines to JSON lines, checked to be
   the same bytes) and over RELP to BUILD_DIR/bench/varnholt_relp_acker
   (a collector that only acknowledges, on another CPU, so that the
   figure is the exporter's framing and not a collector's); events per
   second and CPU seconds; peak resident memory at a tenth of, half of and
   all of that input; and --follow behind a writer that appends 1 000
   lines a second, each carrying its own offset in the file as log.offset,
   with the delay from append to arrival as above.
Builds nothing; every process it starts is ended by its pid.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (its process and port helpers)
from benchlib import AppendWatch, log, percentile, say_goals as say_verdicts, timed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SENSOR = "bench-sensor"

# --- goals ------------------------------------------------------------------
# What the exporter is to reach; the end of the run says of each whether it
# meets it.
GOAL_SPEEDUP_MIN = 5.0            # plain run, wall time, against iconv | mawk
GOAL_PEAK_RSS_MIB_MAX = 10.0      # at every file size
GOAL_FOLLOW_P99_MS_MAX = 1000.0   # append -> delivery, following the decoy at 1 000 visitors/s
GOAL_FOLLOW_CPU_SHARE_MAX = 0.05  # of one core, in that run
# JSON lines in, on one core: to JSON lines in a file, wall time; to RELP,
# per CPU second of the exporter (its framing; the wall time also waits on
# the collector's answers, at most 128 events unanswered).
GOAL_JSON_EVENTS_PER_S_MIN = 300_000


def say_goals(figures):
    plain, follow, json_in = figures["plain"], figures["follow"], figures["json_input"]
    peak = max([plain["peak_rss_kib"]] + [r["peak_rss_kib"] for r in figures["memory"]]) / 1024.0
    json_peak = max([json_in["peak_rss_kib"]] + [r["peak_rss_kib"] for r in json_in["memory"]]) / 1024.0
    say_verdicts((
        ("JSON lines >= %.0f x as fast as iconv | mawk" % GOAL_SPEEDUP_MIN,
         "%.1f x" % plain["speedup_wall"], plain["speedup_wall"] >= GOAL_SPEEDUP_MIN),
        ("peak RSS < %.0f MiB at every size" % GOAL_PEAK_RSS_MIB_MAX,
         "%.1f MiB" % peak, peak < GOAL_PEAK_RSS_MIB_MAX),
        ("follow: delay p99 < %.0f ms" % GOAL_FOLLOW_P99_MS_MAX,
         "%.1f ms" % follow["delay_p99_ms"], follow["delay_p99_ms"] < GOAL_FOLLOW_P99_MS_MAX),
        ("follow: CPU < %.0f %% of one core" % (100 * GOAL_FOLLOW_CPU_SHARE_MAX),
         "%.1f %%" % (100 * follow["cpu_share"]), follow["cpu_share"] < GOAL_FOLLOW_CPU_SHARE_MAX),
        ("JSON in: JSON lines >= %d events/s" % GOAL_JSON_EVENTS_PER_S_MIN,
         "%.0f/s" % json_in["jsonl_per_s"], json_in["jsonl_per_s"] >= GOAL_JSON_EVENTS_PER_S_MIN),
        ("JSON in: RELP >= %d events/CPU s" % GOAL_JSON_EVENTS_PER_S_MIN,
         "%.0f/s" % json_in["relp_per_cpu_s"],
         json_in["relp_per_cpu_s"] >= GOAL_JSON_EVENTS_PER_S_MIN),
        ("JSON in: peak RSS < %.0f MiB at every size" % GOAL_PEAK_RSS_MIB_MAX,
         "%.1f MiB" % json_peak, json_peak < GOAL_PEAK_RSS_MIB_MAX),
        ("JSON in: follow delay p99 < %.0f ms" % GOAL_FOLLOW_P99_MS_MAX,
         "%.1f ms" % json_in["follow"]["delay_p99_ms"],
         json_in["follow"]["delay_p99_ms"] < GOAL_FOLLOW_P99_MS_MAX)))


def pipeline_cpu_and_time(logfile, out, cpu):
    """The yardstick: a shell pipeline, so its CPU is the children's total."""
    before = os.times()
    wall, _, _ = timed(["sh", os.path.join(HERE, "export_yardstick.sh"), logfile, SENSOR], out, cpu)
    after = os.times()
    used = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return wall, used


def same_events(ours, theirs, sample=20000):
    """Every field that the yardstick prints carries the same value in the
    exporter's line, for the first sample lines; and both have as many."""
    def subset(small, big):
        if isinstance(small, dict):
            return isinstance(big, dict) and all(k in big and subset(v, big[k]) for k, v in small.items())
        return small == big
    with open(ours) as a, open(theirs) as b:
        n = 0
        for la, lb in zip(a, b):
            n += 1
            if n <= sample and not subset(json.loads(lb), json.loads(la)):
                return "line %d differs:\n  exporter:  %s  yardstick: %s" % (n, la, lb)
    count = lambda path: sum(1 for _ in open(path, "rb"))
    ca, cb = count(ours), count(theirs)
    return None if ca == cb else "exporter wrote %d lines, yardstick %d" % (ca, cb)


def plain_run(exporter, scratch, records, cpu):
    logfile = os.path.join(scratch, "log-%d.log" % records)
    if not os.path.exists(logfile):
        subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), logfile,
                        "--records", str(records)], check=True)
    size = os.path.getsize(logfile)
    ours = os.path.join(scratch, "ours.jsonl")
    theirs = os.path.join(scratch, "theirs.jsonl")
    os.environ["TZ"] = "Asia/Shanghai"
    walls, cpus, rss = [], [], []
    for _ in range(3):
        if os.path.exists(ours):
            os.remove(ours)
        w, c, m = timed([exporter, "--format", "jsonl", "--sensor", SENSOR, "--to", ours, logfile],
                        os.devnull, cpu)
        walls.append(w), cpus.append(c), rss.append(m)
    yw, yc = pipeline_cpu_and_time(logfile, theirs, cpu)
    mismatch = same_events(ours, theirs)
    w, c = statistics.median(walls), statistics.median(cpus)
    log("== Plain run: %d records, %.1f MB, TZ=Asia/Shanghai, pinned to CPU %d ==" % (
        records, size / 1e6, cpu))
    log("%-28s %9s %9s %14s" % ("program", "wall s", "CPU s", "records/s"))
    log("%-28s %9.2f %9.2f %14.0f" % ("varnholt-export (median of 3)", w, c, records / w))
    log("%-28s %9.2f %9.2f %14.0f" % ("iconv | mawk", yw, yc, records / yw))
    log("speed-up: %.1f x (wall), %.1f x (CPU); exporter peak RSS %.1f MiB; same events: %s" % (
        yw / w, yc / max(c, 1e-9), max(rss) / 1024.0, "yes" if mismatch is None else "NO: " + mismatch))
    return {"records": records, "bytes": size, "exporter_wall_s": w, "exporter_cpu_s": c,
            "yardstick_wall_s": yw, "yardstick_cpu_s": yc, "speedup_wall": yw / w,
            "peak_rss_kib": max(rss), "same_events": mismatch is None}


def memory_by_size(exporter, scratch, records, cpu):
    log("")
    log("== Peak resident memory against file size ==")
    rows = []
    for n in (records // 10, records, 3 * records):
        logfile = os.path.join(scratch, "log-%d.log" % n)
        if not os.path.exists(logfile):
            subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), logfile,
                            "--records", str(n)], check=True)
        _, _, m = timed([exporter, "--sensor", SENSOR, "--to", os.devnull, logfile], os.devnull, cpu)
        rows.append({"records": n, "bytes": os.path.getsize(logfile), "peak_rss_kib": m})
        log("%9d records %8.1f MB: %5.1f MiB" % (n, os.path.getsize(logfile) / 1e6, m / 1024.0))
    return rows


def follow_run(build, exporter, duration, rate):
    log("")
    log("== Follow: the decoy under %d visitors/s for %d s, the exporter following ==" % (rate, duration))
    with run_bench.decoy_to_follow(build) as (bench, ports, d):
        logfile = os.path.join(d, "log.log")
        exp = subprocess.Popen([exporter, "--follow", "--sensor", SENSOR, logfile],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        run_bench._started.append(exp)
        watch = AppendWatch(logfile)
        arrivals = {}       # log.offset -> arrival time

        def read():
            for line in exp.stdout:
                arrivals[json.loads(line)["log"]["offset"]] = time.monotonic()

        watch.start()
        threading.Thread(target=read, daemon=True).start()
        time.sleep(1.0)
        cpu_before, t_before = run_bench.cpu_seconds(exp.pid), time.monotonic()
        load = bench.load(ports, "prompt", 64, duration, rate=rate, label="follow")
        time.sleep(1.5)   # the last appends reach the pipe
        cpu_share = (run_bench.cpu_seconds(exp.pid) - cpu_before) / (time.monotonic() - t_before)
        watch.stop()
        run_bench.stop(exp)
        delays = watch.delays(arrivals)
        if not delays:
            raise RuntimeError("no event arrived")
        p99 = percentile(delays, 0.99)
        log("visitors served %d (%.0f/s); events %d; delay append -> delivery: median %.1f ms, "
            "p99 %.1f ms, max %.1f ms; exporter CPU %.1f %% of one core" % (
                load["ok"], load["conn_per_s"], len(arrivals), 1e3 * statistics.median(delays),
                1e3 * p99, 1e3 * delays[-1], 100 * cpu_share))
        return {"visitors": load["ok"], "rate": load["conn_per_s"], "events": len(arrivals),
                "delay_median_ms": 1e3 * statistics.median(delays), "delay_p99_ms": 1e3 * p99,
                "delay_max_ms": 1e3 * delays[-1], "cpu_share": cpu_share}


def json_lines_of(exporter, scratch, records, cpu):
    """The exporter's own JSON lines of the log of that many records."""
    logfile = os.path.join(scratch, "log-%d.log" % records)
    if not os.path.exists(logfile):
        subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), logfile,
                        "--records", str(records)], check=True)
    lines = os.path.join(scratch, "events-%d.jsonl" % records)
    if not os.path.exists(lines):
        timed([exporter, "--sensor", SENSOR, "--to", lines, logfile], os.devnull, cpu)
    return lines


class JsonAppender(threading.Thread):
    """Appends JSON lines to a file at a steady rate, in a write each; each
    line's log.offset is its own offset in the file, so that AppendWatch
    dates it."""

    def __init__(self, path, template, rate, duration):
        super().__init__(daemon=True)
        self.path, self.template, self.rate, self.duration = path, template, rate, duration
        self.written = 0

    def run(self):
        with open(self.path, "ab", buffering=0) as f:
            offset = f.tell()
            start = time.monotonic()
            while time.monotonic() - start < self.duration:
                due = int((time.monotonic() - start) * self.rate)
                while self.written < due:
                    line = self.template.replace(b"@OFFSET@", b"%d" % offset)
                    f.write(line)
                    offset += len(line)
                    self.written += 1
                time.sleep(0.001)


def json_follow_run(exporter, scratch, duration, rate):
    path = os.path.join(scratch, "follow.jsonl")
    template = (b'{"@timestamp":"2026-12-21T02:16:39+08:00","event":{"kind":"event","category":'
                b'["network","intrusion_detection"],"type":["connection","start"],"action":"connect",'
                b'"dataset":"varnholt.connection"},"source":{"ip":"192.0.2.5"},"destination":{"port":23},'
                b'"observer":{"hostname":"sensor-01.example.net","type":"honeypot","product":"Varnholt",'
                b'"version":"1.0"},"log":{"file":{"path":"/var/lib/varnholt/log.log"},"offset":@OFFSET@},'
                b'"message":"x"}\n')
    open(path, "wb").close()
    exp = subprocess.Popen([exporter, "--follow", path], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run_bench._started.append(exp)
    watch = AppendWatch(path)
    arrivals = {}

    def read():
        for line in exp.stdout:
            arrivals[json.loads(line)["log"]["offset"]] = time.monotonic()

    watch.start()
    threading.Thread(target=read, daemon=True).start()
    time.sleep(1.0)
    cpu_before, t_before = run_bench.cpu_seconds(exp.pid), time.monotonic()
    writer = JsonAppender(path, template, rate, duration)
    writer.start()
    writer.join()
    time.sleep(1.5)
    cpu_share = (run_bench.cpu_seconds(exp.pid) - cpu_before) / (time.monotonic() - t_before)
    watch.stop()
    run_bench.stop(exp)
    delays = watch.delays(arrivals)
    if not delays:
        raise RuntimeError("no event arrived")
    p99 = percentile(delays, 0.99)
    log("follow: %d lines appended at %d/s, %d arrived; delay append -> delivery: median %.1f ms, "
        "p99 %.1f ms, max %.1f ms; exporter CPU %.1f %% of one core" % (
            writer.written, rate, len(arrivals), 1e3 * statistics.median(delays), 1e3 * p99,
            1e3 * delays[-1], 100 * cpu_share))
    return {"lines": writer.written, "events": len(arrivals),
            "delay_median_ms": 1e3 * statistics.median(delays), "delay_p99_ms": 1e3 * p99,
            "delay_max_ms": 1e3 * delays[-1], "cpu_share": cpu_share}


def json_input_run(build, exporter, scratch, records, cpu, follow_s):
    log("")
    log("== JSON lines as input: %d events, the exporter pinned to CPU %d ==" % (records, cpu))
    lines = json_lines_of(exporter, scratch, records, cpu)
    size = os.path.getsize(lines)
    out = os.path.join(scratch, "passed.jsonl")
    walls, cpus, rss = [], [], []
    for _ in range(3):
        if os.path.exists(out):
            os.remove(out)
        w, c, m = timed([exporter, "--to", out, lines], os.devnull, cpu)
        walls.append(w), cpus.append(c), rss.append(m)
    same = subprocess.run(["cmp", "-s", lines, out]).returncode == 0
    jw, jc = statistics.median(walls), statistics.median(cpus)

    acker_cpu = sorted(os.sched_getaffinity(0))[-2]
    port = _free_port()
    acker = subprocess.Popen([os.path.join(build, "bench", "varnholt_relp_acker"), str(port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: os.sched_setaffinity(0, {acker_cpu}))
    run_bench._started.append(acker)
    time.sleep(0.3)
    rwalls, rcpus, counts = [], [], []
    for _ in range(3):
        w, c, m = timed([exporter, "--to", "relp://127.0.0.1:%d" % port, lines], os.devnull, cpu)
        rwalls.append(w), rcpus.append(c), rss.append(m)
        counts.append(int(acker.stdout.readline().split()[0]))
    run_bench.stop(acker)
    rw, rc = statistics.median(rwalls), statistics.median(rcpus)
    log("%-34s %9s %9s %14s %16s" % ("JSON lines in, out to", "wall s", "CPU s", "events/s",
                                     "events/CPU s"))
    log("%-34s %9.2f %9.2f %14.0f %16.0f" % ("a file (JSON lines, median of 3)", jw, jc,
                                             records / jw, records / jc))
    log("%-34s %9.2f %9.2f %14.0f %16.0f" % ("RELP (median of 3)", rw, rc, records / rw,
                                             records / rc))
    log("input %.1f MB; output the same bytes: %s; RELP events acknowledged %s; peak RSS %.1f MiB" % (
        size / 1e6, "yes" if same else "NO", counts, max(rss) / 1024.0))
    memory = []
    for n in (records // 10, records // 2):
        path = json_lines_of(exporter, scratch, n, cpu)
        _, _, m = timed([exporter, "--to", os.devnull, path], os.devnull, cpu)
        memory.append({"records": n, "bytes": os.path.getsize(path), "peak_rss_kib": m})
        log("memory: %9d events %8.1f MB: %5.1f MiB" % (n, os.path.getsize(path) / 1e6, m / 1024.0))
    follow = json_follow_run(exporter, scratch, follow_s, 1000)
    return {"records": records, "bytes": size, "jsonl_wall_s": jw, "jsonl_cpu_s": jc,
            "jsonl_per_s": records / jw, "same_bytes": same, "relp_wall_s": rw, "relp_cpu_s": rc,
            "relp_per_s": records / rw, "relp_per_cpu_s": records / rc, "relp_acknowledged": counts, "peak_rss_kib": max(rss),
            "memory": memory, "follow": follow}


def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="100 000 records, a 5 s follow run")
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    if args.quick:
        args.records = min(args.records, 100_000)
    args.build = os.path.abspath(args.build)
    exporter = os.path.join(args.build, "varnholt-export")
    if not os.access(exporter, os.X_OK):
        raise SystemExit("missing %s: build the project first" % exporter)
    cpu = sorted(os.sched_getaffinity(0))[-1]
    scratch = tempfile.mkdtemp(prefix="varnholt-export-bench-")
    try:
        figures = {"plain": plain_run(exporter, scratch, args.records, cpu),
                   "memory": memory_by_size(exporter, scratch, args.records, cpu)}
        os.environ.pop("TZ", None)
        figures["follow"] = follow_run(args.build, exporter, 5 if args.quick else 20, 1000)
        figures["json_input"] = json_input_run(args.build, exporter, scratch, args.records, cpu,
                                               5 if args.quick else 20)
        say_goals(figures)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
    finally:
        run_bench.stop_all()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
