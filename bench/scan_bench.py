#!/usr/bin/env python3
"""The scan watcher from a client network namespace against a sensor
namespace (192.0.2.1 and 192.0.2.2 on a veth pair) where the decoy and
varnholt-scan run, in three cases:

- flood: a spoofed SYN flood, hping3 --flood --rand-source. During it a
  real nmap SYN scan comes from the client's own address, and visitors
  connect to the decoy. Printed: the flood's packets, the watcher's CPU
  (cores, over the flood) and peak resident memory, the visits the decoy
  served and recorded, the real scan's record, the records per minute,
  and what the watcher counted as lost, merged and held back.
- noise: background SYNs, each from a source of its own, each to one
  port (hping3 --rand-source at a low rate). Printed: the scan records
  (none is the goal) and the noise summaries.
- sweep: one source sweeping 1-65535 at 100 000 packets/s (masscan).
  Printed: the ports in its record, the records, the watcher's CPU and
  memory.

Then one line per goal (GOAL_... below).

Usage: scan_bench.py BUILD_DIR [--cases flood,noise,sweep] [--seconds 10] [--port 80]
       [--scan-at 6] [--noise 1986] [--noise-seconds 20] [--rate 100000]   (as root)
"""

import argparse
import json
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
GOAL_NOISE_SCAN_RECORDS_MAX = 0  # scan records from background sources
GOAL_SWEEP_PORTS_MIN = 0.99   # share of a full sweep's ports in its record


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


def flood_case(args, d, net):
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
        status = watcher.stop()
        records = watcher.records()
    finally:
        if watcher is not None:
            watcher.kill()
        sh.end(decoy)

    sent = 0
    for n in range(args.floods):
        with open(os.path.join(d, "hping3-%d.err" % n), "rb") as f:
            for line in f.read().decode(errors="replace").splitlines():
                if "packets transmitted" in line:
                    sent += int(line.split()[0])
    said = watcher.said().strip().splitlines()
    with open(decoy_log, "rb") as f:
        decoy_records = f.read().count(sh.CLIENT_ADDR.encode())
    real = [r for r in records if r.get("source", {}).get("ip") == sh.CLIENT_ADDR]
    real_ports = sorted({p for r in real for p in sh.expand_ports(r["varnholt"]["scan"]["ports"])})
    overflow = [r for r in records if r["event"]["action"] == "scan-overflow"]
    noise = [r for r in records if r["event"]["action"] == "scan-noise"]
    last = records[-1]["varnholt"]["watcher"] if records else {}
    cores = cpu_s / wall

    log("flood: %d packets in %.1f s (%.0f/s) from %d hping3, SYN to port %d from random sources"
        % (sent, wall, sent / wall, args.floods, args.port))
    log("watcher: %.2f cores over the flood, peak RSS %.1f MiB, exit %s" % (cores, rss, status))
    log("records: %d (%.1f per minute; %d noise with %s sources, %d overflow, %d from the real scanner)"
        % (len(records), len(records) / (wall / 60), len(noise),
           "+".join(str(r["varnholt"]["scan"]["sources"]) for r in noise) or "0", len(overflow), len(real)))
    log("real scan: ports %s of %s" % (sh.port_ranges(real_ports), sh.port_ranges(SCANNED)))
    log("counted: lost %s, merged %s, held back by the rate limits %s"
        % (last.get("lost"), last.get("merged"), last.get("limited")))
    log("decoy: %d of 20 visits served, %d records naming the client in log.log"
        % (visits[0] if visits else 0, decoy_records))
    log(said[-1] if said else "(the watcher said nothing)")
    return (
        ("flood: watcher CPU < %.0f core" % GOAL_CPU_CORES_MAX, "%.2f" % cores, cores < GOAL_CPU_CORES_MAX),
        ("flood: watcher peak RSS < %.0f MiB" % GOAL_RSS_MIB_MAX, "%.1f MiB" % rss, rss < GOAL_RSS_MIB_MAX),
        ("flood: decoy serves and records every visitor", "%d/20" % (visits[0] if visits else 0),
         bool(visits) and visits[0] >= 20 * GOAL_VISITS_SERVED_MIN and decoy_records >= 20),
        ("flood: real scan recorded whole", "%d/%d" % (len(real_ports), len(SCANNED)),
         len(real_ports) == len(SCANNED) and len(real) == 1),
    )


def noise_case(args, d, net):
    watcher = sh.Watcher(net, d, "--decoy-ports", str(DECOY_PORT), "--status-every", "0",
                         "--noise-every", str(max(1, int(args.noise_seconds) + 60))).start()
    try:
        interval = int(args.noise_seconds * 1e6 / args.noise)
        start = time.monotonic()
        net.in_client(["hping3", "-q", "--rand-source", "-S", "-p", "23", "-c", str(args.noise),
                       "-i", "u%d" % interval, sh.SENSOR_ADDR], check=False, timeout=args.noise_seconds * 3 + 60)
        wall = time.monotonic() - start
        watcher.stop()
        records = watcher.records()
    finally:
        watcher.kill()
    scans = [r for r in records if r["event"]["action"] == "scan"]
    noise = [r for r in records if r["event"]["action"] == "scan-noise"]
    log("noise: %d SYNs over %.0f s, each from a source of its own, to port 23" % (args.noise, wall))
    log("records: %d scan, %d scan-noise (sources %s, probes %s, top ports %s)"
        % (len(scans), len(noise), [r["varnholt"]["scan"]["sources"] for r in noise],
           [r["varnholt"]["scan"]["probes"] for r in noise], [r["varnholt"]["scan"]["ports"] for r in noise]))
    return (("noise: no scan records", str(len(scans)), len(scans) <= GOAL_NOISE_SCAN_RECORDS_MAX),
            ("noise: at most one summary", str(len(noise)), len(noise) <= 1))


def sweep_case(args, d, net):
    watcher = sh.Watcher(net, d, "--decoy-ports", str(DECOY_PORT), "--status-every", "0",
                         "--quiet", "5").start()
    pid = watcher.proc.pid
    hz = os.sysconf("SC_CLK_TCK")
    try:
        start_ticks, start = ticks(pid), time.monotonic()
        net.masscan("1-65535", rate=args.rate)
        cpu_s = (ticks(pid) - start_ticks) / hz
        wall = time.monotonic() - start
        rss = peak_rss_kib(pid) / 1024.0
        watcher.stop()
        records = watcher.records()
    finally:
        watcher.kill()
    real = [r for r in records if r.get("source", {}).get("ip") == sh.CLIENT_ADDR]
    ports = sorted({p for r in real for p in sh.expand_ports(r["varnholt"]["scan"]["ports"])})
    probes = sum(r["varnholt"]["scan"]["probes"] for r in real)
    line = max((len(json.dumps(r)) for r in real), default=0)
    log("sweep: masscan -p1-65535 --rate %d, %.1f s with its wait" % (args.rate, wall))
    log("records: %d from the scanner, %d of 65535 ports, %d probes, longest line %d bytes"
        % (len(real), len(ports), probes, line))
    log("watcher: %.2f s of CPU, peak RSS %.1f MiB" % (cpu_s, rss))
    share = len(ports) / 65535
    return (("sweep: ports recorded >= %.0f %%" % (GOAL_SWEEP_PORTS_MIN * 100), "%.2f %%" % (share * 100),
             share >= GOAL_SWEEP_PORTS_MIN and len(real) == 1),
            ("sweep: watcher peak RSS < %.0f MiB" % GOAL_RSS_MIB_MAX, "%.1f MiB" % rss, rss < GOAL_RSS_MIB_MAX))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--cases", default="flood,noise,sweep")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--port", type=int, default=80, help="the port the flood aims at (closed)")
    ap.add_argument("--floods", type=int, default=4, help="hping3 processes, each one core's flood")
    ap.add_argument("--scan-at", type=float, default=6.0,
                    help="seconds into the flood when the real scan and the visitors start")
    ap.add_argument("--noise", type=int, default=1986, help="background SYNs, one source each")
    ap.add_argument("--noise-seconds", type=float, default=20.0)
    ap.add_argument("--rate", type=int, default=100000, help="the sweep's packets per second")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VARNHOLT_SCAN_BIN"] = os.path.join(build, "varnholt-scan")
    os.environ["VARNHOLT_BIN"] = os.path.join(build, "varnholt")
    why = sh.missing(("nmap", "hping3", "masscan", "ss"))
    if why:
        log("cannot run: " + why)
        say_goals((("watcher CPU < %.0f core" % GOAL_CPU_CORES_MAX, "-", None),))
        return 0

    goals = []
    cases = {"flood": flood_case, "noise": noise_case, "sweep": sweep_case}
    for name in args.cases.split(","):
        d = sh.scratch_dir("varnholt-scan-bench-")
        net = sh.Network("b")
        try:
            log("== %s ==" % name)
            goals.extend(cases[name](args, d, net))
        finally:
            net.remove()
            shutil.rmtree(d, True)
    say_goals(goals)
    return 0


if __name__ == "__main__":
    sys.exit(main())
