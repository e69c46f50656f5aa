#!/usr/bin/env python3
"""User-space instructions per visitor, counted by callgrind.

    python3 bench/instructions.py BUILD_DIR [--visitors N] [--behaviour B] [--top K]

Runs the decoy (BUILD_DIR/varnholt) and the baseline
(BUILD_DIR/bench/varnholt_baseline) under valgrind's callgrind on one port,
serves a few visitors and then N more, one at a time, and prints the
difference of the two instruction counts divided by N: start-up and
shut-down cancel out. Unlike the connection rate this does not move with
the machine's other load. --top K also lists the K functions with the most
inclusive instructions in the longer decoy run. Needs valgrind; builds
nothing; every process it starts is ended by its pid.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (the benchmark's process and port helpers)

WARM_VISITORS = 20

# --- goal -------------------------------------------------------------------
# The steady form of the load benchmark's CPU goal: the decoy's user-space
# instructions per visitor within this factor of the baseline's.
GOAL_RATIO_MAX = 1.05


def total_instructions(out_file):
    with open(out_file) as f:
        for line in f:
            m = re.match(r"(summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(2))
    raise RuntimeError("no instruction total in %s" % out_file)


def counted_run(bench, program, visitors, behaviour, out_file):
    """Instructions of one run of program serving `visitors` visitors."""
    ports = run_bench.pick_ports(1)
    d = bench.workdir()
    with open(os.path.join(d, "config.ini"), "w") as f:
        f.write(run_bench.config_text(ports if program == "decoy" else []))
    target = bench.decoy if program == "decoy" else bench.baseline
    argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, target]
    if program != "decoy":
        argv += [str(ports[0])]
    p = run_bench.start(argv, d)
    try:
        got = run_bench.wait_listening(p, set(ports), limit_s=60.0)
        if len(got) != 1:
            raise RuntimeError("%s did not listen under valgrind" % program)
        res = bench.load(ports, behaviour, 1, 600, extra=("--connections", str(visitors),
                                                          "--timeout-ms", "20000"))
        if res["ok"] != visitors or res["mismatches"]:
            raise RuntimeError("%s: %d of %d visitors served, %d mismatches" % (
                program, res["ok"], visitors, res["mismatches"]))
        os.kill(p.pid, signal.SIGTERM)
        p.wait(timeout=60)
    finally:
        run_bench.stop(p)
        shutil.rmtree(d, ignore_errors=True)
    return total_instructions(out_file)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory holding varnholt and bench/")
    ap.add_argument("--visitors", type=int, default=500)
    ap.add_argument("--behaviour", default="prompt", help="the load generator's visitor behaviour")
    ap.add_argument("--top", type=int, default=0, help="list the decoy's costliest functions")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed")
    bench = run_bench.Bench(os.path.abspath(args.build), args)
    keep = tempfile.mkdtemp(prefix="varnholt-callgrind-")
    per_visitor = {}
    try:
        for program in ("decoy", "baseline"):
            short = counted_run(bench, program, WARM_VISITORS, args.behaviour,
                                os.path.join(keep, program + ".short"))
            long_out = os.path.join(keep, program + ".long")
            long = counted_run(bench, program, WARM_VISITORS + args.visitors, args.behaviour, long_out)
            per = (long - short) / args.visitors
            per_visitor[program] = per
            print("%-8s %8.0f instructions per visitor (%s)" % (program, per, args.behaviour), flush=True)
            if program == "decoy" and args.top:
                r = subprocess.run(["callgrind_annotate", "--inclusive=yes", long_out],
                                   capture_output=True, text=True)
                rows = [l for l in r.stdout.splitlines() if re.match(r"\s*[\d,]+ \(", l)]
                for l in rows[:args.top]:
                    print("    " + l.strip()[:150])
        ratio = per_visitor["decoy"] / per_visitor["baseline"]
        print("goal decoy/baseline <= %.2f (%s): %.2f %s" % (
            GOAL_RATIO_MAX, args.behaviour, ratio, "met" if ratio <= GOAL_RATIO_MAX else "NOT MET"))
    finally:
        run_bench.stop_all()
        bench.cleanup()
        shutil.rmtree(keep, ignore_errors=True)


if __name__ == "__main__":
    main()
