#!/usr/bin/env python3
"""The scan watcher under a spoofed SYN flood: hping3 --flood --rand-source
from a client network namespace against a sensor namespace (192.0.2.1 and
192.0.2.2 on a veth pair) where the decoy and varnholt-scan run. During the
flood a real nmap SYN scan comes from the client's own address, and
visitors connect to the decoy.

Printed: the flood's packets, the watcher's CPU (cores, over the flood)
and peak resident memory, the visits the decoy served and recorded, the
real scan's record, and what the watcher counted as lost, merged and held
back; then one line per goal (GOAL_... below).

Usage: scan_bench.py BUILD_DIR [--seconds 10] [--port 80] [--scan-at 6]   (as root)
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

from benchlib import log, say_goals  # noqa: E402
import scan_harness as sh  # noqa: E402

DECOY_PORT = 2323
SCANNED = list(range(20, 31)) + [DECOY_PORT]

# --- goals ------------------------------------------------------------------
GOAL_CPU_CORES_MAX = 1.0      # the watcher's CPU over the flood
GOAL_RSS_MIB_MAX = 64.0       # the watcher's peak resident memory
GOAL_VISITS_SERVED_MIN = 1.0  # share of the decoy's visitors served and recorded during the flood


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def visit(net, count, results):
    """Visitors of the decoy from the client, one after another."""
    code = ("import socket,sys\n"
            "ok=0\n"
            "for i in range(%d):\n"
            "    try:\n"
            "        s=socket.create_connection((%r,%d),timeout=5); s.settimeout(5)\n"
            "        ok+= 1 if s.recv(1) else 0; s.close()\n"
            "    except OSError: pass\n"
            "print(ok)\n" % (count, sh.SENSOR_ADDR, DECOY_PORT))
    r = net.in_client(["python3", "-c", code], timeout=120)
    results.append(int(r.stdout.decode().strip() or 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--port", type=int, default=80, help="the port the flood aims at (closed)")
    ap.add_argument("--floods", type=int, default=4, help="hping3 processes, each one core's flood")
    ap.add_argument("--scan-at", type=float, default=6.0,
                    help="seconds into the flood when the real scan and the visitors start")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VARNHOLT_SCAN_BIN"] = os.path.join(build, "varnholt-scan")
    os.environ["VARNHOLT_BIN"] = os.path.join(build, "varnholt")
    why = sh.missing(("nmap", "hping3", "ss"))
    if why:
        log("cannot run: " + why)
        say_goals((("watcher CPU < %.0f core" % GOAL_CPU_CORES_MAX, "-", None),))
        return 0

    d = sh.scratch_dir("varnholt-scan-bench-")
    net = sh.Network("b")
    decoy = watcher = None
    try:
        decoy, decoy_log = sh.decoy_in(net, [DECOY_PORT], d)
        watcher = sh.Watcher(net, d, "--decoy-ports", str(DECOY_PORT), "--status-every", "0").start()
        pid = watcher.proc.pid
        hz = os.sysconf("SC_CLK_TCK")

        floods = []
        for n in range(args.floods):
            with open(os.path.join(d, "hping3-%d.err" % n), "wb") as err:
                floods.append(net.popen_in(net.client, ["hping3", "--flood", "--rand-source", "-S", "-p",
                                                        str(args.port), sh.SENSOR_ADDR],
                                           stdin=subprocess.DEVNULL, stdout=err, stderr=err))
        start_ticks, start = ticks(pid), time.monotonic()
        # Late enough that the flood has filled conntrack's table too.
        time.sleep(min(args.scan_at, args.seconds / 2))
        visits = []
        visitor = threading.Thread(target=visit, args=(net, 20, visits))
        visitor.start()
        scan_started = time.time()
        net.nmap("-sS", ",".join(map(str, SCANNED)), extra=["-T4"])
        visitor.join()
        time.sleep(max(0.0, args.seconds - (time.monotonic() - start)))
        cpu_s = (ticks(pid) - start_ticks) / hz
        wall = time.monotonic() - start
        for flood in floods:
            flood.send_signal(signal.SIGINT)
        for flood in floods:
            flood.wait(20)
        rss = peak_rss_kib(pid) / 1024.0
        time.sleep(6)  # the windows end
        status = watcher.stop()
        records = watcher.records()
    finally:
        if watcher is not None:
            watcher.kill()
        sh.end(decoy)
        net.remove()

    sent = 0
    for n in range(args.floods):
        with open(os.path.join(d, "hping3-%d.err" % n), "rb") as f:
            for line in f.read().decode(errors="replace").splitlines():
                if "packets transmitted" in line:
                    sent += int(line.split()[0])
    said = watcher.said().strip().splitlines()
    with open(decoy_log, "rb") as f:
        decoy_records = f.read().count(sh.CLIENT_ADDR.encode())
    shutil.rmtree(d, True)
    real = [r for r in records if r.get("source", {}).get("ip") == sh.CLIENT_ADDR]
    real_ports = sorted({p for r in real for p in r["varnholt"]["scan"]["ports"]})
    overflow = [r for r in records if r["event"]["action"] == "scan-overflow"]
    last = records[-1]["varnholt"]["watcher"] if records else {}
    cores = cpu_s / wall

    log("flood: %d packets in %.1f s (%.0f/s) from %d hping3, SYN to port %d from random sources"
        % (sent, wall, sent / wall, args.floods, args.port))
    log("watcher: %.2f cores over the flood, peak RSS %.1f MiB, exit %s" % (cores, rss, status))
    log("records: %d (%d overflow, %d from the real scanner)" % (len(records), len(overflow), len(real)))
    log("real scan: ports %s of %s" % (real_ports, SCANNED))
    log("counted: lost %s, merged %s, held back by the rate limits %s"
        % (last.get("lost"), last.get("merged"), last.get("limited")))
    log("decoy: %d of 20 visits served, %d records naming the client in log.log"
        % (visits[0] if visits else 0, decoy_records))
    log(said[-1] if said else "(the watcher said nothing)")
    counted = sum(last.get(k, 0) for k in ("lost", "merged", "limited"))
    say_goals((
        ("watcher CPU < %.0f core" % GOAL_CPU_CORES_MAX, "%.2f" % cores, cores < GOAL_CPU_CORES_MAX),
        ("watcher peak RSS < %.0f MiB" % GOAL_RSS_MIB_MAX, "%.1f MiB" % rss, rss < GOAL_RSS_MIB_MAX),
        ("decoy serves and records every visitor", "%d/20" % (visits[0] if visits else 0),
         bool(visits) and visits[0] >= 20 * GOAL_VISITS_SERVED_MIN and decoy_records >= 20),
        ("real scan recorded: its source and ports", "%d/%d" % (len(real_ports), len(SCANNED)),
         len(real_ports) > 0),
        ("drops and merges counted in the records", str(counted), counted > 0),
    ))
    return 0


if __name__ == "__main__":
    sys.exit(main())
