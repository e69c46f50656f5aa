"""What the benchmark scripts share: their lines of output, the verdict on
each goal, a timed run of a program, and a watch on a growing log.log that
dates each append."""

import os
import subprocess
import sys
import tempfile
import threading
import time


def log(text=""):
    print(text, flush=True)


def say_goal(goal, value, met, width=45):
    """One line of the goals' verdict; met None: this run did not measure it."""
    log("goal %-*s %-10s %s" % (width, goal, value, "not measured" if met is None else
                                "met" if met else "NOT MET"))


def say_goals(goals, width=45):
    """The end of a run: a heading, then say_goal for each (goal, value, met)."""
    log("")
    log("== Goals ==")
    for goal, value, met in goals:
        say_goal(goal, value, met, width)


def percentile(values, q):
    """The value below which a share q (0 to 1) of values lie, rounded down."""
    values = sorted(values)
    return values[int(q * (len(values) - 1))]


# A child's ru_maxrss counts the memory of the Python process it was forked
# from; GNU time, small itself, reports the program's own peak.
GNU_TIME = "/usr/bin/time"


def timed(argv, stdout_path, cpu):
    """Runs argv pinned to cpu; returns (wall s, cpu s, peak RSS KiB)."""
    rss_file = stdout_path + ".rss" if stdout_path != os.devnull else tempfile.mktemp()
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_file] + argv if os.access(GNU_TIME, os.X_OK) else argv
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        p = subprocess.Popen(wrapped, stdout=out, stderr=subprocess.PIPE,
                             preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - start
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], err.strip()))
    rss = usage.ru_maxrss
    if wrapped is not argv:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        os.remove(rss_file)
    return wall, usage.ru_utime + usage.ru_stime, rss


class AppendWatch:
    """Polls a file's size every 0.2 ms on a thread of its own and notes
    when it grew, so that each record's append has a time."""

    def __init__(self, path):
        self.path = path
        self.sizes = []   # (time, size) whenever the file grew
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def start(self):
        # Short GIL turns, so that no thread's time stamps wait long for
        # another one.
        sys.setswitchinterval(0.0001)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _watch(self):
        last = -1
        while not self._stop.is_set():
            try:
                size = os.path.getsize(self.path)
            except OSError:
                size = 0
            if size != last:
                self.sizes.append((time.monotonic(), size))
                last = size
            time.sleep(0.0002)

    def delays(self, arrivals):
        """For {offset: time something arrived for the record at offset}:
        each arrival's delay after the append that took the file past the
        offset, sorted; records appended after the watch stopped are left
        out."""
        delays = []
        i = 0
        for offset in sorted(arrivals):
            while i < len(self.sizes) and self.sizes[i][1] <= offset:
                i += 1
            if i < len(self.sizes):
                delays.append(arrivals[offset] - self.sizes[i][0])
        delays.sort()
        return delays
