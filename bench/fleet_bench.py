#!/usr/bin/env python3
"""The collector's cost per event over RELP with TLS, with the shipped
configurations: SENSORS sensor rsyslogs on loopback, each fed EVENTS
events by the exporter, forward them to one collector rsyslog, which
stores each twice (its sensor's file and the merged file), as shipped.
Printed: the events the collector stored, its CPU time (user + system,
from /proc/PID/stat, all threads) and the events per CPU second, which is
its throughput per core; and the wall time, during which the collector is
the bottleneck only when its CPU use is near one core.

Usage: fleet_bench.py BUILD_DIR [--sensors N] [--events N] [--idle-listeners N]
  --idle-listeners N: N more sensors' listeners at the collector, that no
  sensor uses; printed: the collector's resident memory with them all.
Linux only; as root the rsyslogs run as nobody. Every process started is
ended by its pid before it returns."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
import fleet_harness as fh  # noqa: E402
import harness as h  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def consecutive_free(count):
    """The first of count consecutive ports that nothing is bound to."""
    run = 0
    for port in range(20000, 61000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            run += 1
        except OSError:
            run = 0
        finally:
            s.close()
        if run == count:
            return port - count + 1
    sys.exit("fleet_bench: no %d consecutive free ports" % count)


def lines_in(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sensors", type=int, default=4)
    ap.add_argument("--events", type=int, default=50000, help="per sensor")
    ap.add_argument("--idle-listeners", type=int, default=0)
    args = ap.parse_args()
    exporter_bin = os.path.join(os.path.abspath(args.build), "varnholt-export")
    if fh.MISSING_REASON:
        sys.exit("fleet_bench: " + fh.MISSING_REASON)

    root = tempfile.mkdtemp(prefix="varnholt-fleet-bench-")
    os.chmod(root, 0o755)
    rsyslogs, exporters = [], []
    try:
        names = ["bench-%02d.fleet.test" % i for i in range(args.sensors)]
        # The helper gives the sensors consecutive collector ports.
        ports = h.free_ports(args.sensors)
        pki = os.path.join(root, "pki")
        fh.make_pki(pki, names, consecutive_free(args.sensors))
        sensor_ports = fh.sensor_ports(pki)
        if args.idle_listeners:
            # Listener lines as the helper writes them, for names that no
            # certificate was made for: a listener needs only the name.
            with open(os.path.join(pki, "sensors.conf")) as f:
                model = f.readline()
            first = consecutive_free(args.idle_listeners)
            name0 = names[0]
            with open(os.path.join(pki, "sensors.conf"), "a") as f:
                for i in range(args.idle_listeners):
                    idle = "idle-%05d.fleet.test" % i
                    f.write(model.replace('port="%d"' % sensor_ports[name0], 'port="%d"' % (first + i))
                            .replace(name0, idle))
            idle_last = first + args.idle_listeners - 1
        out = os.path.join(root, "out")
        config = fh.collector_config(pki, out)
        collector = fh.Rsyslogd(os.path.join(root, "collector"), config,
                                env=fh.collector_environment("127.0.0.1"))
        rsyslogs.append(collector)
        fh.give_to_nobody(root)
        collector.start()
        t_start = time.monotonic()
        h.wait_until(lambda: all(h.listening(p) for p in sensor_ports.values()), 300,
                     "the collector's listeners")
        rss_mib = None
        if args.idle_listeners:
            h.wait_until(lambda: h.listening(idle_last), 300, "the idle listeners")
            start_s = time.monotonic() - t_start
            with open("/proc/%d/status" % collector.proc.pid) as f:
                rss_mib = next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024
            print("collector with %d listeners: %.1f MiB resident, listening after %.1f s"
                  % (args.idle_listeners + args.sensors, rss_mib, start_s), file=sys.stderr)

        log, _ = fh.generated_log(args.events, "10.9")
        log = b"".join(log)
        senders = []
        for i, name in enumerate(names):
            work = os.path.join(root, name)
            os.mkdir(work)
            local = ports[i]
            text = fh.sensor_config(name, pki, work, local, ("127.0.0.1", sensor_ports[name]),
                                    ("127.0.0.1", sensor_ports[name]))
            sensor = fh.Rsyslogd(work, text)
            rsyslogs.append(sensor)
            with open(os.path.join(work, "log.log"), "wb") as f:
                f.write(log)
            senders.append((work, local, name))
        fh.give_to_nobody(root)
        for r in rsyslogs[1:]:
            r.start()
        for work, local, _ in senders:
            h.wait_until(lambda: h.listening(local), 30, "a sensor's rsyslog")

        total = args.events * args.sensors
        cpu0 = cpu_seconds(collector.proc.pid)
        t0 = time.monotonic()
        for work, local, name in senders:
            exporters.append(subprocess.Popen(
                fh.as_nobody([exporter_bin, "--sensor", name,
                              "--to", "relp://127.0.0.1:%d" % local, "log.log"]),
                cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        merged = os.path.join(out, "events.jsonl")
        fh.wait_until(lambda: lines_in(merged) >= total, 600, "%d events" % total, pause=0.1)
        wall = time.monotonic() - t0
        cpu = cpu_seconds(collector.proc.pid) - cpu0
        result = dict(sensors=args.sensors, events=total,
                      collector_cpu_s=round(cpu, 2), wall_s=round(wall, 2),
                      events_per_cpu_s=round(total / cpu), events_per_s=round(total / wall),
                      collector_cores_used=round(cpu / wall, 2),
                      listeners=args.sensors + args.idle_listeners,
                      collector_rss_mib=rss_mib and round(rss_mib, 1))
        print(json.dumps(result))
        print("collector: %d events in %.1f s, %.1f CPU s: %d events per CPU second, "
              "%d events/s on the wall" % (total, wall, cpu, total / cpu, total / wall),
              file=sys.stderr)
    finally:
        for p in exporters:
            if p.poll() is None:
                p.kill()
            p.wait()
        # All asked to end at once: each may take seconds for its queues.
        for r in rsyslogs:
            if r.running():
                r.proc.terminate()
        for r in rsyslogs:
            r.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
