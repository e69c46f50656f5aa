#!/usr/bin/env python3
"""Load benchmark of the decoy against a bare baseline server.

    python3 bench/run_bench.py BUILD_DIR [--quick] [--rounds N] [--duration S]

Runs the decoy (BUILD_DIR/varnholt) and the baseline
(BUILD_DIR/bench/varnholt_baseline) in turn on the same ports under the same
load from BUILD_DIR/bench/varnholt_loadgen, several rounds, and prints the
medians and the ratio decoy/baseline; then the decoy's resident memory idle
with 1 to 10 000 ports and after load, and whether the rate per port holds
as the number of ports grows. Builds nothing. Every process it starts is
ended by its pid before it returns.
"""

import argparse
import contextlib
import json
import os
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox"))
import netinfo  # noqa: E402  (the kernel's view of sockets and processes, shared with the tests)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
from benchlib import log  # noqa: E402

# Load runs take free ports of the test range, picked afresh for each run:
# other programs on the machine may hold some of them.
TEST_PORT_RANGES = [(61000, 65535)]
# Memory runs need up to 10 000 ports: the test range first, then the top
# of the ephemeral range (a few may be taken; that does not matter there).
MEMORY_PORT_RANGES = [(61000, 65535), (50000, 60999)]
START_ATTEMPTS = 3
CONFIG_HEAD = "varnholt   1       0      "   # 11: '1' console stays, 19: '0' no alarm
CONFIG_READ_LIMIT = 500                        # the decoy reads this much at start

_started = []   # every Popen of this run, ended in main's finally


# --- goals ------------------------------------------------------------------
# What the decoy is to reach on this kind of machine, against the baseline
# that does only the work no server can leave out. The summary says of each
# whether this run meets it.
GOAL_PINNED_CPU_RATIO_MAX = 1.05    # CPU time per visitor, decoy/baseline, every pinned scenario
GOAL_PINNED_RATE_RATIO_MIN = 0.95   # rate, decoy/baseline, pinned: 1 port, and 8 ports x64
GOAL_RATE_SCENARIOS = ("1 port x1 prompt pinned", "1 port x8 prompt pinned",
                       "8 ports x64 prompt pinned")
GOAL_FIRST_BYTE_P99_US_MAX = 1000   # at concurrency 1
GOAL_RSS_10000_PORTS_MIB_MAX = 100  # idle, 10 000 listening ports
# And the offered rate per port held, with no error, from 1 to 1 000 ports
# (run_scaling's verdict).


def say_goal(goal, value, met):
    benchlib.say_goal(goal, value, met, width=66)


# --- processes ---------------------------------------------------------------

def child_setup(cpus):
    """Runs in each started process: its CPUs, and room for a descriptor
    per port (10 000 listeners must not stop at a soft limit of 1024)."""
    def setup():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


def start(argv, cwd, cpus=None, stdout_name="stdout.txt"):
    out = open(os.path.join(cwd, stdout_name), "wb")
    try:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.STDOUT, preexec_fn=child_setup(cpus))
    finally:
        out.close()
    _started.append(p)
    return p


def stop(p):
    """Esc first, as the operator would; then SIGTERM, then SIGKILL."""
    if p.poll() is None:
        try:
            p.stdin.write(b"\x1b")
            p.stdin.flush()
        except OSError:
            pass
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None and p.poll() is None:
                try:
                    os.kill(p.pid, sig)
                except ProcessLookupError:
                    pass
            try:
                p.wait(timeout=3)
                break
            except subprocess.TimeoutExpired:
                continue
    try:
        p.stdin.close()
    except OSError:
        pass
    if p in _started:
        _started.remove(p)


def stop_all():
    for p in list(_started):
        try:
            stop(p)
        except Exception:  # keep going: every process must be ended
            try:
                os.kill(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_listening(p, wanted, limit_s=30.0):
    """Waits until p listens on every wanted port, or the count stops
    growing for two seconds. Returns the ports it listens on."""
    deadline = time.monotonic() + limit_s
    last, last_change = -1, time.monotonic()
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise RuntimeError("server ended at start-up (exit %s)" % p.returncode)
        got = netinfo.listening_ports_of(p.pid) & wanted
        if len(got) == len(wanted):
            return got
        if len(got) != last:
            last, last_change = len(got), time.monotonic()
        elif time.monotonic() - last_change > 2.0 and last > 0:
            return got
        time.sleep(0.05)
    return netinfo.listening_ports_of(p.pid) & wanted


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def rss_kib(pid):
    return int(status(pid)["VmRSS"].split()[0])


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of all threads of pid so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def context_switches(pid):
    """Context switches of all live threads of pid so far, voluntary (a
    thread that waits, for a lock or for input) and not."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split(":")[1])
        except OSError:
            continue
    return total


def stable_rss(pid, limit_s=20.0):
    """VmRSS once four readings 0.25 s apart agree."""
    deadline = time.monotonic() + limit_s
    readings = []
    while time.monotonic() < deadline:
        readings.append(rss_kib(pid))
        if len(readings) >= 4 and len(set(readings[-4:])) == 1:
            return readings[-1], True
        time.sleep(0.25)
    return readings[-1], False


# --- servers -------------------------------------------------------------------

def port_spec(ports):
    """[1,2,3,7] -> '1-3,7'."""
    ports = sorted(ports)
    items, i = [], 0
    while i < len(ports):
        j = i
        while j + 1 < len(ports) and ports[j + 1] == ports[j] + 1:
            j += 1
        items.append(str(ports[i]) if i == j else "%d-%d" % (ports[i], ports[j]))
        i = j + 1
    return items


def free_ports(candidates, count):
    found = []
    for p in candidates:
        if len(found) == count:
            break
        if netinfo.bindable(p):
            found.append(p)
    return found


def pick_ports(count, ranges=TEST_PORT_RANGES):
    """count free ports, one run of consecutive ones when there is one,
    from a random place in the ranges so that two benchmarks at once do
    not keep taking the same ports."""
    candidates = [p for lo, hi in ranges for p in range(lo, hi + 1)]
    if count > len(candidates):
        raise RuntimeError("asked for %d ports, the ranges hold %d" % (count, len(candidates)))
    offset = random.randrange(len(candidates))
    order = candidates[offset:] + candidates[:offset]
    run = []
    for p in order:
        if not netinfo.bindable(p):
            run = []
            continue
        if run and p != run[-1] + 1:
            run = []
        run.append(p)
        if len(run) == count:
            return run
    return free_ports(order, count)


def config_text(ports):
    return CONFIG_HEAD + "".join("%d-" % p for p in ports)


def ports_read_from_config(ports):
    """How many of the ports the decoy sees in the first 500 characters."""
    text = config_text(ports)[:CONFIG_READ_LIMIT]
    return text[len(CONFIG_HEAD):].count("-")


# All test ports have five digits: config.ini names at most this many.
CONFIG_CAPACITY = ports_read_from_config([61000] * 1000)


class Bench:
    def __init__(self, build, args):
        self.build = build
        self.args = args
        self.decoy = os.path.join(build, "varnholt")
        self.baseline = os.path.join(build, "bench", "varnholt_baseline")
        self.loadgen = os.path.join(build, "bench", "varnholt_loadgen")
        self.many_ports = os.path.join(build, "bench", "varnholt_many_ports")
        for path in (self.decoy, self.baseline, self.loadgen):
            if not os.access(path, os.X_OK):
                raise SystemExit("missing %s: build the project first (cmake --build %s)" % (path, build))
        self.scratch = tempfile.mkdtemp(prefix="varnholt-bench-")

    def workdir(self):
        d = tempfile.mkdtemp(dir=self.scratch)
        return d

    def start_server(self, kind, ports, cpus=None):
        """Starts the decoy, the baseline or the decoy's listeners on a
        command-line port list; returns (process, listening ports, dir)."""
        d = self.workdir()
        with open(os.path.join(d, "config.ini"), "w") as f:
            f.write(config_text(ports if kind == "decoy" else []))
        if kind == "decoy":
            argv = [self.decoy]
            wanted = set(ports[:ports_read_from_config(ports)])
        elif kind in ("baseline", "baseline_one_writer"):
            argv = [self.baseline] + (["--one-writer"] if kind == "baseline_one_writer" else [])
            argv += port_spec(ports)
            wanted = set(ports)
        else:
            argv = [self.many_ports] + port_spec(ports)
            wanted = set(ports)
        p = start(argv, d, cpus)
        got = wait_listening(p, wanted)
        return p, got, d

    def finish_server(self, p, d):
        stop(p)
        shutil.rmtree(d, ignore_errors=True)

    def with_server(self, kind, count, body, cpus=None):
        """Starts kind on count free ports and returns body(process, ports);
        picks other ports when some were taken in the meantime."""
        for _ in range(START_ATTEMPTS):
            ports = pick_ports(count)
            p, got, d = self.start_server(kind, ports, cpus)
            try:
                if len(got) == count:
                    return body(p, ports)
            finally:
                self.finish_server(p, d)
        raise RuntimeError("%s could not listen on %d free ports in %d attempts" % (kind, count, START_ATTEMPTS))

    def load(self, ports, behaviour, concurrency, duration, cpus=None, rate=0, label="",
             extra=()):
        argv = [self.loadgen, "--ports", ",".join(port_spec(ports)), "--behaviour", behaviour,
                "--concurrency", str(concurrency), "--duration", str(duration),
                "--timeout-ms", "5000", "--label", label]
        if rate:
            argv += ["--rate", str(rate)]
        argv += list(extra)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60,
                           preexec_fn=child_setup(cpus))
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if r.returncode != 0 or not lines:
            raise RuntimeError("load generator failed: %s %s" % (r.returncode, r.stderr.strip()))
        return json.loads(lines[-1])

    def cleanup(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


@contextlib.contextmanager
def decoy_to_follow(build, count=8):
    """The real decoy on count free ports, for a run that follows its
    log.log under load: yields (bench, ports, the decoy's directory); the
    decoy is stopped and its files removed on the way out."""
    bench = Bench(build, argparse.Namespace())
    ports = pick_ports(count)
    decoy, got, d = bench.start_server("decoy", ports)
    try:
        if len(got) != len(ports):
            raise RuntimeError("the decoy listens on %d of %d ports" % (len(got), len(ports)))
        yield bench, ports, d
    finally:
        stop(decoy)
        bench.cleanup()


# --- the parts of the benchmark ---------------------------------------------------

def pinned_cpus(count):
    cpus = sorted(os.sched_getaffinity(0))
    # Leave the first CPU to interrupts and the rest of the machine.
    pool = cpus[1:] if len(cpus) > count else cpus
    return set(pool[:count])


def median(values):
    return statistics.median(values) if values else 0.0


def fmt_us(us):
    return "%.0f us" % us if us < 10000 else "%.1f ms" % (us / 1000)


def run_ratios(bench, scenarios, rounds, duration):
    """Each scenario: decoy and baseline in turn, `rounds` times."""
    results = []
    log("")
    log("== Rate: decoy against baseline (%d rounds of %.1f s each, medians) ==" % (rounds, duration))
    log("%-30s %10s %10s %6s %10s %10s %10s %10s %5s %5s %5s %6s" % (
        "scenario", "decoy c/s", "base c/s", "ratio", "decoy fb99", "base fb99",
        "decoy cpu", "base cpu", "d csw", "b csw", "mism", "errors"))
    for sc in scenarios:
        cpus = pinned_cpus(sc["cpus"]) if sc.get("cpus") else None
        runs = {"decoy": [], "baseline": []}
        rss_after = []
        for r in range(rounds):
            order = ("decoy", "baseline") if r % 2 == 0 else ("baseline", "decoy")
            for kind in order:
                def body(p, ports, kind=kind):
                    cpu0 = cpu_seconds(p.pid)
                    switches0 = context_switches(p.pid)
                    res = bench.load(ports, sc["behaviour"], sc["concurrency"], duration, cpus,
                                     label="%s %s" % (kind, sc["name"]), extra=sc.get("extra", ()))
                    # Server CPU per visitor moves far less with the machine's
                    # other load than the rate does.
                    res["server_cpu_us_per_conn"] = (cpu_seconds(p.pid) - cpu0) * 1e6 / max(res["ok"], 1)
                    res["server_switches_per_conn"] = (context_switches(p.pid) - switches0) / max(res["ok"], 1)
                    if kind == "decoy":
                        rss_after.append(rss_kib(p.pid))
                        res["vm_hwm_kib"] = int(status(p.pid)["VmHWM"].split()[0])
                    return res
                runs[kind].append(bench.with_server(kind, sc["ports"], body, cpus))
        row = {"scenario": sc["name"], "ports": sc["ports"], "concurrency": sc["concurrency"],
               "behaviour": sc["behaviour"], "pinned_cpus": sorted(cpus) if cpus else None}
        for kind in ("decoy", "baseline"):
            rs = runs[kind]
            row[kind] = {
                "conn_per_s": median([x["conn_per_s"] for x in rs]),
                "conn_per_s_runs": [x["conn_per_s"] for x in rs],
                "cpu_us_per_conn": median([x["server_cpu_us_per_conn"] for x in rs]),
                "cpu_us_per_conn_runs": [x["server_cpu_us_per_conn"] for x in rs],
                "switches_per_conn": median([x["server_switches_per_conn"] for x in rs]),
                "first_byte_p99_us": median([x["first_byte_us"]["p99"] for x in rs]),
                "first_byte_p50_us": median([x["first_byte_us"]["p50"] for x in rs]),
                "complete_p99_us": median([x["complete_us"]["p99"] for x in rs]),
                "mismatches": sum(x["mismatches"] for x in rs),
                "errors": sum(x["errors_total"] for x in rs),
                "error_kinds": {k: sum(x["errors"][k] for x in rs) for k in rs[0]["errors"]
                                if sum(x["errors"][k] for x in rs)},
            }
        base = row["baseline"]["conn_per_s"]
        row["ratio"] = row["decoy"]["conn_per_s"] / base if base else 0.0
        # Runs of one round follow each other, so they met the same
        # background load: their ratio drifts less than the medians do.
        pairs = [d["conn_per_s"] / b["conn_per_s"] for d, b in zip(runs["decoy"], runs["baseline"])
                 if b["conn_per_s"]]
        row["paired_ratio"] = median(pairs)
        base_cpu = row["baseline"]["cpu_us_per_conn"]
        row["cpu_ratio"] = row["decoy"]["cpu_us_per_conn"] / base_cpu if base_cpu else 0.0
        row["decoy_rss_after_load_kib"] = max(rss_after) if rss_after else None
        results.append(row)
        log("%-30s %10.0f %10.0f %6.2f %10s %10s %10s %10s %5.2f %5.2f %5d %6d" % (
            sc["name"], row["decoy"]["conn_per_s"], base, row["ratio"],
            fmt_us(row["decoy"]["first_byte_p99_us"]), fmt_us(row["baseline"]["first_byte_p99_us"]),
            "%.1f us" % row["decoy"]["cpu_us_per_conn"], "%.1f us" % base_cpu,
            row["decoy"]["switches_per_conn"], row["baseline"]["switches_per_conn"],
            row["decoy"]["mismatches"] + row["baseline"]["mismatches"],
            row["decoy"]["errors"] + row["baseline"]["errors"]))
        for kind in ("decoy", "baseline"):
            if row[kind]["error_kinds"]:
                log("    %s errors: %s" % (kind, row[kind]["error_kinds"]))
    return results


def memory_ports():
    ports = []
    for lo, hi in MEMORY_PORT_RANGES:
        ports += range(lo, hi + 1)
    return ports


def run_memory(bench, counts):
    """Idle resident memory of the decoy by number of configured ports."""
    log("")
    log("== Memory: decoy idle, VmRSS once stable ==")
    log("%-12s %-22s %10s %10s %9s %12s" % ("ports", "program", "listening", "threads", "RSS MiB",
                                             "KiB/listener"))
    rows = []
    base_rss = {}
    for count in counts:
        ports = free_ports(memory_ports(), count)
        fits = ports_read_from_config(ports)
        # The decoy itself takes what config.ini can name; beyond that its
        # listeners are started from the command line, and that program is
        # also measured at 1 port and at the decoy's largest list, so that
        # the two can be compared where both run.
        kinds = ["decoy"] if count <= fits else []
        if count == 1 or count >= fits:
            kinds.append("many_ports")
        if not os.access(bench.many_ports, os.X_OK):
            kinds = [k for k in kinds if k == "decoy"]
        for kind in kinds:
            p, got, d = bench.start_server(kind, ports)
            try:
                rss, stable = stable_rss(p.pid)
                threads = int(status(p.pid)["Threads"])
            finally:
                bench.finish_server(p, d)
            name = "varnholt" if kind == "decoy" else "varnholt_many_ports"
            if len(got) <= 1:
                base_rss[kind] = rss
            per = ((rss - base_rss[kind]) / (len(got) - 1)) if kind in base_rss and len(got) > 1 else None
            row = {"configured": len(ports), "program": name, "read_from_config": fits if kind == "decoy" else None,
                   "listening": len(got), "threads": threads, "rss_kib": rss, "stable": stable,
                   "kib_per_listener": per}
            rows.append(row)
            note = "" if stable else " (still moving)"
            log("%-12d %-22s %10d %10d %9.1f %12s%s" % (
                len(ports), name, len(got), threads, rss / 1024.0,
                "%.1f" % per if per is not None else "-", note))
    return rows


def run_scaling(bench, counts, per_port_rate, duration, yardstick=True):
    """Rate per port as ports grow: a fixed offered rate on each port, and
    a closed loop spread over all ports."""
    log("")
    log("== Rate per port as the number of ports grows ==")
    log("%-6s %-22s %12s %10s %10s %14s %12s %9s" % (
        "ports", "program", "offered/port", "got/port", "fb p99", "saturated c/s", "sat c/s/port",
        "RSS MiB"))
    rows = []
    most = min(max(counts), CONFIG_CAPACITY)
    for count in counts:
        decoy_kind = "decoy" if count <= CONFIG_CAPACITY else "many_ports"
        if decoy_kind == "many_ports" and not os.access(bench.many_ports, os.X_OK):
            continue
        kinds = [decoy_kind, "baseline"]
        if count == most and yardstick:
            # Where the decoy itself runs with the most ports: the baseline
            # with one lock around each record, as a yardstick for the
            # decoy's serialised records.
            kinds.append("baseline_one_writer")
        for kind in kinds:
            conc = min(2000, max(8, 2 * count))

            def body(p, ports, kind=kind, conc=conc):
                paced = bench.load(ports, "prompt", conc, duration, rate=per_port_rate * count,
                                   label="%s paced %d ports" % (kind, count))
                sat = bench.load(ports, "prompt", conc, duration,
                                 label="%s saturated %d ports" % (kind, count))
                return paced, sat, rss_kib(p.pid)
            paced, sat, rss_after = bench.with_server(kind, count, body)
            name = {"decoy": "varnholt", "many_ports": "varnholt_many_ports",
                    "baseline_one_writer": "baseline --one-writer"}.get(kind, "baseline")
            row = {"ports": count, "program": name, "offered_per_port": per_port_rate,
                   "got_per_port": paced["conn_per_s_per_port"],
                   "paced_first_byte_p99_us": paced["first_byte_us"]["p99"],
                   "paced_errors": paced["errors_total"], "paced_mismatches": paced["mismatches"],
                   "saturated_conn_per_s": sat["conn_per_s"],
                   "saturated_per_port": sat["conn_per_s_per_port"],
                   "saturated_errors": sat["errors_total"], "saturated_mismatches": sat["mismatches"],
                   "rss_after_load_kib": rss_after}
            rows.append(row)
            log("%-6d %-22s %12.1f %10.1f %10s %14.0f %12.1f %9.1f%s" % (
                count, name, per_port_rate, row["got_per_port"], fmt_us(row["paced_first_byte_p99_us"]),
                row["saturated_conn_per_s"], row["saturated_per_port"], rss_after / 1024.0,
                "" if not (paced["errors_total"] or sat["errors_total"]) else
                "  errors %d/%d" % (paced["errors_total"], sat["errors_total"])))
    def held(program_rows):
        return all(r["got_per_port"] >= 0.95 * per_port_rate and r["paced_errors"] == 0
                   for r in program_rows)
    holds = held([r for r in rows if r["program"].startswith("varnholt")])
    baseline_holds = held([r for r in rows if r["program"] == "baseline"])
    log("offered rate per port held at every port count: decoy %s, baseline %s%s" % (
        "yes" if holds else "NO", "yes" if baseline_holds else "NO",
        "" if baseline_holds else " (the machine could not carry the load)"))
    return rows, holds, baseline_holds


def scenarios_for(quick):
    s = []
    for layout in ("free", "pinned"):
        for ports, conc in ((1, 1), (1, 8), (8, 8), (8, 64)):
            if quick and ((ports, conc) == (8, 8) or (ports, conc) == (1, 8)):
                continue
            cpus = None if layout == "free" else (1 if ports == 1 else 4)
            s.append({"name": "%d port%s x%d prompt %s" % (ports, "" if ports == 1 else "s", conc, layout),
                      "ports": ports, "concurrency": conc, "behaviour": "prompt", "cpus": cpus})
    for ports, conc in ((8, 64),):
        s.append({"name": "%d port%s x%d mix free" % (ports, "" if ports == 1 else "s", conc),
                  "ports": ports, "concurrency": conc, "behaviour": "mix", "cpus": None,
                  "extra": ("--silent-hold-ms", "20")})
    return s


def say_goals(report):
    log("")
    log("== Goals ==")
    rates = {row["scenario"]: row for row in report.get("rate", [])}
    pinned = [row for row in report.get("rate", []) if row["pinned_cpus"]]
    for row in pinned:
        say_goal("CPU per visitor <= %.2f x baseline, %s" % (GOAL_PINNED_CPU_RATIO_MAX, row["scenario"]),
                 "%.2f" % row["cpu_ratio"], row["cpu_ratio"] <= GOAL_PINNED_CPU_RATIO_MAX)
    if not pinned:
        say_goal("CPU per visitor <= %.2f x baseline, pinned" % GOAL_PINNED_CPU_RATIO_MAX, "-", None)
    for name in GOAL_RATE_SCENARIOS:
        row = rates.get(name)
        say_goal("rate >= %.2f x baseline, %s" % (GOAL_PINNED_RATE_RATIO_MIN, name),
                 "%.2f" % row["ratio"] if row else "-",
                 row["ratio"] >= GOAL_PINNED_RATE_RATIO_MIN if row else None)
    ones = [row for row in report.get("rate", []) if row["concurrency"] == 1]
    for row in ones:
        p99 = row["decoy"]["first_byte_p99_us"]
        say_goal("first-byte p99 < %d us, %s" % (GOAL_FIRST_BYTE_P99_US_MAX, row["scenario"]),
                 fmt_us(p99), p99 < GOAL_FIRST_BYTE_P99_US_MAX)
    if not ones:
        say_goal("first-byte p99 < %d us at concurrency 1" % GOAL_FIRST_BYTE_P99_US_MAX, "-", None)
    big = [row for row in report.get("memory", []) if row["listening"] >= 9000]
    if big:
        row = big[-1]
        per = row["kib_per_listener"] or 0.0
        mib = (row["rss_kib"] + max(0, 10000 - row["listening"]) * per) / 1024.0
        say_goal("idle RSS with 10 000 ports < %d MiB" % GOAL_RSS_10000_PORTS_MIB_MAX,
                 "%.1f MiB" % mib, mib < GOAL_RSS_10000_PORTS_MIB_MAX)
    else:
        say_goal("idle RSS with 10 000 ports < %d MiB" % GOAL_RSS_10000_PORTS_MIB_MAX, "-", None)
    held = report.get("scaling_holds")
    say_goal("offered rate per port held from 1 to 1 000 ports", "-" if held is None else
             "yes" if held else "no", held)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory holding varnholt and bench/")
    ap.add_argument("--quick", action="store_true", help="fewer, shorter runs: under a minute")
    ap.add_argument("--rounds", type=int, help="rounds per scenario (default 5, quick 1)")
    ap.add_argument("--duration", type=float, help="seconds per load run (default 1.5, quick 1)")
    ap.add_argument("--per-port-rate", type=float, default=10.0,
                    help="offered connections per second on each port in the scaling runs")
    ap.add_argument("--skip", default="", help="comma list of parts to leave out: rate,memory,scaling")
    ap.add_argument("--json", help="also write all figures to this file")
    ap.add_argument("--only", default="",
                    help="run only the rate scenarios whose name holds this text, e.g. 'pinned'")
    args = ap.parse_args()
    rounds = args.rounds or (1 if args.quick else 5)
    duration = args.duration or (1.0 if args.quick else 1.5)
    if not (1 <= rounds <= 20 and 0.1 <= duration <= 30):
        raise SystemExit("rounds 1..20, duration 0.1..30 s")
    skip = set(filter(None, args.skip.split(",")))

    t0 = time.monotonic()
    bench = Bench(os.path.abspath(args.build), args)
    report = {"nproc": os.cpu_count(), "cpus_allowed": len(os.sched_getaffinity(0)),
              "rounds": rounds, "duration_s": duration, "quick": args.quick}
    log("varnholt benchmark: %d CPUs, %d rounds x %.1f s, build %s" % (
        os.cpu_count(), rounds, duration, bench.build))
    try:
        # Memory first: load runs leave many ports in TIME_WAIT for a minute,
        # and the 10 000-port run needs them free.
        if "memory" not in skip:
            counts = [1, 100, 1000, 10000] if not args.quick else [1, 1000, 10000]
            counts = sorted(set(counts + [CONFIG_CAPACITY]))
            report["memory"] = run_memory(bench, counts)
        if "rate" not in skip:
            scenarios = [s for s in scenarios_for(args.quick) if args.only in s["name"]]
            report["rate"] = run_ratios(bench, scenarios, rounds, duration)
        if "scaling" not in skip:
            fits = CONFIG_CAPACITY
            counts = [1, 10, fits, 1000] if not args.quick else [1, fits, 1000]
            rows, holds, baseline_holds = run_scaling(bench, counts, args.per_port_rate, duration,
                                                      not args.quick)
            report["scaling"] = rows
            report["scaling_holds"] = holds
            report["scaling_baseline_holds"] = baseline_holds
    finally:
        stop_all()
        bench.cleanup()
    report["runtime_s"] = round(time.monotonic() - t0, 1)

    log("")
    log("== Summary ==")
    for row in report.get("rate", []):
        log("ratio %-30s rate %.2f (paired by round %.2f)   server CPU per visitor %.2f" % (
            row["scenario"], row["ratio"], row["paired_ratio"], row["cpu_ratio"]))
    for row in report.get("rate", []):
        if row["concurrency"] == 1 and row["behaviour"] == "prompt":
            log("first-byte p99 at concurrency 1, %-18s decoy %s, baseline %s" % (
                row["scenario"] + ":", fmt_us(row["decoy"]["first_byte_p99_us"]),
                fmt_us(row["baseline"]["first_byte_p99_us"])))
    after = [r["decoy_rss_after_load_kib"] for r in report.get("rate", []) if r["decoy_rss_after_load_kib"]]
    if after:
        log("decoy RSS after load: %.1f MiB at most" % (max(after) / 1024.0))
    for row in report.get("memory", []):
        note = ""
        if 9000 <= row["listening"] < 10000 and row["kib_per_listener"]:
            # Other programs held some of the ports: scale to the round figure.
            note = " (%.1f MiB for 10000 at %.1f KiB each)" % (
                (row["rss_kib"] + (10000 - row["listening"]) * row["kib_per_listener"]) / 1024.0,
                row["kib_per_listener"])
        log("idle RSS with %5d listening ports (%s): %.1f MiB%s" % (
            row["listening"], row["program"], row["rss_kib"] / 1024.0, note))
    for row in report.get("scaling", []):
        if row["program"].startswith("varnholt") and row["ports"] > 1:
            log("after load on %4d ports (%s): %.1f MiB" % (row["ports"], row["program"],
                                                          row["rss_after_load_kib"] / 1024.0))
    if "scaling_holds" in report:
        log("offered rate per port held from 1 to %d ports: decoy %s, baseline %s" % (
            max(r["ports"] for r in report["scaling"]), "yes" if report["scaling_holds"] else "NO",
            "yes" if report["scaling_baseline_holds"] else "NO"))
    say_goals(report)
    log("runtime %.0f s" % report["runtime_s"])
    if args.json:
        with open(args.json, "w") as f:
            f.write(json.dumps(report, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
