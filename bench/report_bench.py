#!/usr/bin/env python3
"""Benchmark of varnholt-report.

    python3 bench/report_bench.py BUILD_DIR [--records N] [--quick]

1. Plain run: the page of a log.log of N records (default one million,
   about 68 MB, made by make_log.py: nearly every visit from a new source),
   made by BUILD_DIR/varnholt-report pinned to one CPU (median of 3), and
   GoAccess (Debian's goaccess) on a web log of the same visits, one line
   per record (COMBINED format, the port as the path), in the same run on
   the same CPU: wall and CPU time, peak resident memory, the speed-up.
2. The same with 50 000 sources, each on several ports (20 records each).
3. Memory per source: peak resident memory for logs in which every
   connection comes from a new address, at N/10 and N distinct sources;
   the difference over the added sources is what one source costs.
Peak memory is measured as bench/export_bench.py does (GNU time's %M: a
child forked from Python would count Python's pages). Ends with one line
per goal (GOAL_... below) saying whether the run meets it. Builds nothing.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import log, say_goals, timed  # noqa: E402
from make_log import write_log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

# --- goals ------------------------------------------------------------------
# What the report is to reach; the end of the run says of each whether it
# meets it.
GOAL_PAGE_RECORDS = 1_000_000
GOAL_PAGE_SECONDS_MAX = 2.0          # the page of GOAL_PAGE_RECORDS records, wall time on one core
GOAL_BYTES_PER_SOURCE_MAX = 64.0     # peak memory that one more distinct source adds
GOAL_DISTINCT_SOURCES = 1_000_000
GOAL_DISTINCT_RSS_MIB_MAX = 100.0    # peak memory at GOAL_DISTINCT_SOURCES distinct sources


def spaced(n):
    return "{:,}".format(n).replace(",", " ")


def say_report_goals(records, pages, memory):
    """pages: run_pair's figures of each log; memory: memory_per_source's.
    A goal set at a size is measured only by a run of that size."""
    wall = max(p["wall_s"] for p in pages)
    timed_here = records == GOAL_PAGE_RECORDS
    per = memory["bytes_per_source"]
    mib = memory["peak_rss_kib"] / 1024.0
    sized_here = memory["sources"] == GOAL_DISTINCT_SOURCES
    say_goals((
        ("page of %s records <= %.0f s on one core" % (spaced(GOAL_PAGE_RECORDS), GOAL_PAGE_SECONDS_MAX),
         "%.2f s" % wall if timed_here else "-", wall <= GOAL_PAGE_SECONDS_MAX if timed_here else None),
        ("memory per distinct source <= %.0f bytes" % GOAL_BYTES_PER_SOURCE_MAX,
         "%.1f B" % per, per <= GOAL_BYTES_PER_SOURCE_MAX),
        ("peak RSS at %s distinct sources < %.0f MiB" % (spaced(GOAL_DISTINCT_SOURCES),
                                                          GOAL_DISTINCT_RSS_MIB_MAX),
         "%.1f MiB" % mib if sized_here else "-", mib < GOAL_DISTINCT_RSS_MIB_MAX if sized_here else None)),
        width=52)


def web_log(logfile, out_path):
    """The same visits as a web server's COMBINED log: one line per record,
    the probed port as the path (a disconnect as /gone)."""
    import re
    text = open(logfile, "rb").read().decode("gbk")
    pattern = re.compile(r"发现目标:([\d.]+) 攻击断口:(\d+) 日期 (\d+)-(\d+)-(\d+) 时间 (\d+):(\d+):(\d+)"
                         r"|目标:([\d.]+) 已经断开连接 日期 (\d+)-(\d+)-(\d+) 时间 (\d+):(\d+):(\d+)")
    lines = 0
    with open(out_path, "w") as out:
        for m in pattern.finditer(text):
            g = m.groups()
            if g[0]:
                ip, path, (y, mo, d, hh, mi, ss) = g[0], "/port/" + g[1], g[2:8]
            else:
                ip, path, (y, mo, d, hh, mi, ss) = g[8], "/gone", g[9:15]
            out.write('%s - - [%02d/%s/%s:%02d:%02d:%02d +0800] "GET %s HTTP/1.1" 200 0 "-" "varnholt"\n' % (
                ip, int(d), MONTHS[int(mo) - 1], y, int(hh), int(mi), int(ss), path))
            lines += 1
    return lines


def run_pair(report, logfile, scratch, cpu, label, runs=3):
    page = os.path.join(scratch, "report.html")
    walls, cpus, rss = [], [], []
    for _ in range(runs):
        w, c, m = timed([report, "-o", page, logfile], os.devnull, cpu)
        walls.append(w), cpus.append(c), rss.append(m)
    size = os.path.getsize(page)
    weblog = os.path.join(scratch, "web.log")
    lines = web_log(logfile, weblog)
    gw, gc, gm = timed(["goaccess", weblog, "--no-global-config", "--log-format=COMBINED",
                                     "--no-progress", "-o", os.path.join(scratch, "goaccess.html")],
                                    os.devnull, cpu)
    w, c = statistics.median(walls), statistics.median(cpus)
    log("== %s: %d records, %.1f MB; web log %d lines; pinned to CPU %d ==" % (
        label, count_records(logfile), os.path.getsize(logfile) / 1e6, lines, cpu))
    log("%-32s %9s %9s %12s" % ("program", "wall s", "CPU s", "peak MiB"))
    log("%-32s %9.2f %9.2f %12.1f" % ("varnholt-report (median of %d)" % runs, w, c, max(rss) / 1024.0))
    log("%-32s %9.2f %9.2f %12.1f" % ("goaccess", gw, gc, gm / 1024.0))
    log("speed-up: %.1f x (wall), %.1f x (CPU); page %.0f KB" % (gw / w, gc / max(c, 1e-9), size / 1e3))
    os.remove(weblog)
    return {"wall_s": w, "cpu_s": c, "peak_rss_kib": max(rss), "goaccess_wall_s": gw,
            "goaccess_cpu_s": gc, "goaccess_peak_rss_kib": gm, "page_bytes": size}


def count_records(logfile):
    data = open(logfile, "rb").read()
    return data.count("发现目标:".encode("gbk")) + data.count("已经断开连接".encode("gbk"))


def sequential(i, rng):
    """A new address for every visit: 1.0.0.0 onwards."""
    n = 0x01000000 + i
    return "%d.%d.%d.%d" % (n >> 24, n >> 16 & 255, n >> 8 & 255, n & 255)


def memory_per_source(report, scratch, sources, cpu):
    log("")
    log("== Peak resident memory against distinct sources (each connection from a new address) ==")
    rows = []
    for n in (sources // 10, sources):
        logfile = os.path.join(scratch, "distinct-%d.log" % n)
        # About 1.33 records per visit: n visits need that many records.
        write_log(logfile, int(n * 1.33), sequential)
        _, _, m = timed([report, "-o", os.path.join(scratch, "r.html"), logfile], os.devnull, cpu)
        log("%9d sources: %6.1f MiB" % (n, m / 1024.0))
        rows.append((n, m))
        os.remove(logfile)
    (n0, m0), (n1, m1) = rows
    per = (m1 - m0) * 1024.0 / (n1 - n0)
    log("per added source: %.1f bytes; %.1f MiB at %d sources" % (per, m1 / 1024.0, n1))
    return {"sources": n1, "peak_rss_kib": m1, "bytes_per_source": per}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true", help="a tenth of the records")
    parser.add_argument("--cpu", type=int, default=None)
    args = parser.parse_args()
    records = args.records // 10 if args.quick else args.records
    report = os.path.abspath(os.path.join(args.build, "varnholt-report"))
    if not shutil.which("goaccess"):
        sys.exit("goaccess is missing: apt-get install goaccess (./run-tests.sh installs it as root)")
    cpu = args.cpu if args.cpu is not None else sorted(os.sched_getaffinity(0))[-1]
    with tempfile.TemporaryDirectory(prefix="varnholt-report-bench-") as scratch:
        logfile = os.path.join(scratch, "log.log")
        subprocess.run([sys.executable, os.path.join(HERE, "make_log.py"), logfile, "--records", str(records)],
                       check=True)
        pages = [run_pair(report, logfile, scratch, cpu, "Plain run (make_log.py)")]
        log("")
        pool = ["%d.%d.%d.%d" % (random.Random(k).randrange(1, 224), k >> 8 & 255, k & 255, 7)
                for k in range(50_000)]
        write_log(logfile, records, lambda i, rng: pool[rng.randrange(len(pool))], seed=2)
        pages.append(run_pair(report, logfile, scratch, cpu, "50 000 sources, about 20 records each"))
        os.remove(logfile)
        memory = memory_per_source(report, scratch, records, cpu)
        say_report_goals(records, pages, memory)


if __name__ == "__main__":
    main()
