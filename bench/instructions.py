#!/usr/bin/env python3
"""User-space instructions and system calls per visitor.

    python3 bench/instructions.py BUILD_DIR [--visitors N] [--behaviour B] [--top K]
                                            [--syscalls-only]

Runs the decoy (BUILD_DIR/varnholt) and the baseline
(BUILD_DIR/bench/varnholt_baseline) on one port, serves a few visitors and
then N more, one at a time, and prints the difference of the two counts
divided by N: start-up and shut-down cancel out. Counted twice: the
instructions under valgrind's callgrind, and the system calls of every
thread under strace -c -f, by name. Unlike the connection rate neither
moves with the machine's other load. --top K also lists the K functions
with the most inclusive instructions in the longer decoy run;
--syscalls-only skips callgrind. Needs valgrind and strace; builds nothing;
every process it starts is ended by its pid.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def system_calls(out_file):
    """{name: calls} of strace -c's summary table."""
    calls = {}
    with open(out_file) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    if not calls:
        raise RuntimeError("no system calls in %s" % out_file)
    return calls


class Traced:
    """The program that strace (process p) runs, seen as run_bench sees a
    process: its pid, and poll() of strace itself."""

    def __init__(self, p, limit_s=30.0):
        self.p = p
        deadline = time.monotonic() + limit_s
        while True:
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                self.pid = int(children[0])
                return
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("strace started no program")
            time.sleep(0.01)

    def poll(self):
        return self.p.poll()


def counted_run(bench, program, visitors, behaviour, out_file, tool="callgrind"):
    """What one run of program serving `visitors` visitors cost: its
    instructions (callgrind), or its system calls by name (strace)."""
    ports = run_bench.pick_ports(1)
    d = bench.workdir()
    with open(os.path.join(d, "config.ini"), "w") as f:
        f.write(run_bench.config_text(ports if program == "decoy" else []))
    target = bench.decoy if program == "decoy" else bench.baseline
    if tool == "callgrind":
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, target]
    else:
        argv = ["strace", "-c", "-f", "-o", out_file, target]
    if program != "decoy":
        argv += [str(ports[0])]
    p = run_bench.start(argv, d)
    try:
        # Under strace the program is strace's child: it is the one that
        # listens and takes the stop, and strace ends with it.
        served = Traced(p) if tool == "strace" else p
        got = run_bench.wait_listening(served, set(ports), limit_s=60.0)
        if len(got) != 1:
            raise RuntimeError("%s did not listen under %s" % (program, tool))
        res = bench.load(ports, behaviour, 1, 600, extra=("--connections", str(visitors),
                                                          "--timeout-ms", "20000"))
        if res["ok"] != visitors or res["mismatches"]:
            raise RuntimeError("%s: %d of %d visitors served, %d mismatches" % (
                program, res["ok"], visitors, res["mismatches"]))
        os.kill(served.pid, signal.SIGTERM)
        p.wait(timeout=60)
    finally:
        run_bench.stop(p)
        shutil.rmtree(d, ignore_errors=True)
    return total_instructions(out_file) if tool == "callgrind" else system_calls(out_file)


def syscalls_per_visitor(bench, program, args, keep):
    """{name: calls per visitor} of program, for the calls that grow with
    the visitors."""
    short = counted_run(bench, program, WARM_VISITORS, args.behaviour,
                        os.path.join(keep, program + ".strace.short"), tool="strace")
    long = counted_run(bench, program, WARM_VISITORS + args.visitors, args.behaviour,
                       os.path.join(keep, program + ".strace.long"), tool="strace")
    per = {}
    for name in set(short) | set(long):
        n = (long.get(name, 0) - short.get(name, 0)) / args.visitors
        if n >= 0.05:
            per[name] = n
    return per


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory holding varnholt and bench/")
    ap.add_argument("--visitors", type=int, default=500)
    ap.add_argument("--behaviour", default="prompt", help="the load generator's visitor behaviour")
    ap.add_argument("--top", type=int, default=0, help="list the decoy's costliest functions")
    ap.add_argument("--syscalls-only", action="store_true", help="count the system calls only")
    args = ap.parse_args()
    if not args.syscalls_only and shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed")
    if shutil.which("strace") is None:
        raise SystemExit("strace is needed")
    bench = run_bench.Bench(os.path.abspath(args.build), args)
    keep = tempfile.mkdtemp(prefix="varnholt-callgrind-")
    per_visitor = {}
    try:
        for program in ("decoy", "baseline") if not args.syscalls_only else ():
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
        for program in ("decoy", "baseline"):
            calls = syscalls_per_visitor(bench, program, args, keep)
            listed = ", ".join("%s %.1f" % (name, n) for name, n in
                               sorted(calls.items(), key=lambda item: (-item[1], item[0])))
            print("%-8s %8.1f system calls per visitor (%s): %s" % (
                program, sum(calls.values()), args.behaviour, listed), flush=True)
        if per_visitor:
            ratio = per_visitor["decoy"] / per_visitor["baseline"]
            print("goal decoy/baseline <= %.2f (%s): %.2f %s" % (
                GOAL_RATIO_MAX, args.behaviour, ratio, "met" if ratio <= GOAL_RATIO_MAX else "NOT MET"))
    finally:
        run_bench.stop_all()
        bench.cleanup()
        shutil.rmtree(keep, ignore_errors=True)


if __name__ == "__main__":
    main()
