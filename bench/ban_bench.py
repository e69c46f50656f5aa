#!/usr/bin/env python3
"""Time from a record's append to log.log to its visitor's ban on every
port, with the shipped fail2ban filter and jail, the real fail2ban-server
and nftables, inside a network namespace of this script's own (the
host's firewall is never touched).

Visitors from distinct addresses (127.0.2.x, 127.0.3.x, ...) touch the
decoy at a steady rate. Each one's clock starts when it receives the
decoy's first byte, which is sent after the record is in log.log, and
stops when a connection from its address to a stand-in service on another
port is refused. Printed: the fail2ban backend, p50, p99 and the maximum,
then one line per goal (GOAL_... below) saying whether the run meets it.

Usage: ban_bench.py BUILD_DIR [--visitors N] [--rate R] [--backend B]
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))

from benchlib import say_goals  # noqa: E402
import fail2ban_harness as f2b  # noqa: E402
import harness as h  # noqa: E402

PROBE_PAUSE = 0.002
GIVE_UP = 30.0

# --- goals ------------------------------------------------------------------
# What the bans are to reach; the end of the run says of each whether it
# meets it.
GOAL_BAN_P99_SECONDS_MAX = 5.0   # a record's append -> its visitor banned on every port
GOAL_BANNED_SHARE_MIN = 1.0      # of the run's visitors, each banned within GIVE_UP: every one


def say_ban_goals(times, visitors):
    """times: the append-to-ban seconds of the visitors banned; None when
    the run could not be made."""
    measured = times is not None
    p99 = percentile(times, 99) if times else None
    share = len(times) / visitors if measured and visitors else 0.0
    say_goals((
        ("append to ban p99 < %.0f s" % GOAL_BAN_P99_SECONDS_MAX,
         "%.0f ms" % (1000 * p99) if p99 is not None else "-",
         (p99 is not None and p99 < GOAL_BAN_P99_SECONDS_MAX) if measured else None),
        ("every visitor banned", "%d of %d" % (len(times), visitors) if measured else "-",
         share >= GOAL_BANNED_SHARE_MIN if measured else None)))


def addresses(n):
    return ["127.0.%d.%d" % (2 + i // 250, 1 + i % 250) for i in range(n)]


def measure(decoy_port, service_port, source, out):
    start = f2b.visit(source, decoy_port)
    if start is None:
        out.append(None)
        return
    while f2b.can_connect(source, service_port, timeout=0.5):
        if time.monotonic() - start > GIVE_UP:
            out.append(None)
            return
        time.sleep(PROBE_PAUSE)
    out.append(time.monotonic() - start)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--visitors", type=int, default=200)
    ap.add_argument("--rate", type=float, default=20.0, help="visitors per second")
    ap.add_argument("--backend", default="auto", help="fail2ban backend (auto, pyinotify, polling)")
    args = ap.parse_args()
    os.environ["VARNHOLT_BIN"] = os.path.join(os.path.abspath(args.build), "varnholt")
    why = f2b.enter_network_namespace()
    if why:
        print("ban benchmark skipped: " + why)
        say_ban_goals(None, args.visitors)
        return 0
    with f2b.StandIn() as service:
        port = h.free_port()
        with h.Decoy([port]) as decoy:
            open(decoy.path("log.log"), "ab").close()
            with f2b.Fail2ban(decoy.path("log.log"), backend=args.backend, ignoreip="127.0.0.7",
                              ignoreself="false") as server:
                server.start()
                backend = "?"
                for line in server.log_text().splitlines():
                    if "Jail 'varnholt' uses " in line:
                        backend = line.split("uses ", 1)[1].replace("{}", "").strip()
                results = []
                threads = []
                begin = time.monotonic()
                for i, source in enumerate(addresses(args.visitors)):
                    pause = begin + i / args.rate - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                    t = threading.Thread(target=measure, args=(port, service.port, source, results))
                    t.start()
                    threads.append(t)
                for t in threads:
                    t.join()
                banned = server.total_banned()
    times = [r for r in results if r is not None]
    print("fail2ban backend: %s; %d visitors at %g/s from distinct addresses; %d bans"
          % (backend, args.visitors, args.rate, banned))
    if not times:
        print("no visitor was banned")
    else:
        print("append to ban on every port: p50 %.0f ms, p99 %.0f ms, max %.0f ms; %d not banned within %g s"
              % (1000 * percentile(times, 50), 1000 * percentile(times, 99), 1000 * max(times),
                 len(results) - len(times), GIVE_UP))
    say_ban_goals(times, len(results))
    return 0 if times and len(times) == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
