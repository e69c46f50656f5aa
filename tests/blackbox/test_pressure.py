"""The decoy under pressure on its resources: a file system that fills up
under log.log, and a descriptor limit that held connections would exhaust.
Every record either lands whole in log.log or is reported on stderr, and
an accepted visitor always has room for its record."""

import concurrent.futures
import os
import resource
import select
import subprocess
import time
import unittest

import harness as h

LOG_NOT_STORED = "varnholt: record not stored in log.log: "


def stderr_lines(d):
    return [line for line in d.stderr_text().splitlines() if line]


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(item in rest for item in part)


# --- a small file system -----------------------------------------------------------

SMALL_FS = "12k"  # a page of config.ini and two of log.log: room for about 120 records


def small_tmpfs(directory):
    """Mounts a tmpfs of SMALL_FS on directory (skips the test where that
    cannot be done); returns its unmount."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise unittest.SkipTest("mounting a small tmpfs needs root")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + SMALL_FS, "tmpfs", directory],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        raise unittest.SkipTest("cannot mount a tmpfs here: %s" % getattr(e, "stderr", e))
    return lambda: subprocess.run(["umount", "-l", directory], check=False)


def grow(directory, size):
    subprocess.run(["mount", "-o", "remount,size=" + size, directory], check=True)


class FullDisk(unittest.TestCase):
    def test_records_land_whole_or_not_at_all_and_later_ones_follow_whole(self):
        ports = h.free_ports(2)
        first, later = 200, 20
        with h.Decoy(ports, prepare_dir=small_tmpfs) as d:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                for job in [pool.submit(h.refuse, p) for p in ports * (first // 2)]:
                    job.result()
            console = d.wait_records("connect", first)
            log = d.log_bytes()
            stored = h.parse_log(log)  # fails on a torn record
            self.assertEqual(log, h.log_bytes_of(stored))
            self.assertLess(len(stored), first, "the file system never filled up")
            self.assertTrue(is_subsequence(stored, console))
            # Each record that missed the file is on the console, and
            # stderr says so once for it; the one that met the end of the
            # space landed in part and was cut back.
            errors = stderr_lines(d)
            self.assertEqual(len(errors), first - len(stored), errors[:3])
            self.assertTrue(all(e.startswith(LOG_NOT_STORED) for e in errors), errors[:3])
            self.assertTrue(any("short write" in e for e in errors), errors[:3])
            self.assertFalse(any("part of this record" in e or "cannot remove" in e for e in errors),
                             errors[:3])

            grow(d.dir, "1m")
            for port in ports * (later // 2):
                h.refuse(port)
            console = d.wait_records("connect", first + later)
            log = d.log_bytes()
            records = h.parse_log(log)  # whole records from start to end
            self.assertEqual(log, h.log_bytes_of(records))
            self.assertEqual(records[:len(stored)], stored)
            self.assertEqual(records[len(stored):], console[first:])
            self.assertEqual(len(stderr_lines(d)), first - len(stored))


# --- a low descriptor limit ------------------------------------------------------------

LOW_LIMIT = 24
# What the decoy keeps per port besides held connections, and for the
# runtime, as varnholt(8) states: the listening socket, the connection in
# service and one file during service; 4 spare.
PER_PORT, SPARE = 3, 4


def descriptor_limit(n):
    """Sets both limits: the decoy raises its soft limit to the hard one."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))


def hold(port):
    """A visitor that answers y, reads the welcome and sends a line in the
    final read, so that the decoy holds its connection at once."""
    v = h.Visitor(port)
    try:
        v.recv_exact(h.BLOCK_SIZE)
        v.send(b"y")
        v.recv_exact(h.BLOCK_SIZE)
        v.send(b"dir\r\n")
    except BaseException:
        v.close()
        raise
    return v


def released_by_decoy(visitor):
    """True once the decoy has closed the held connection."""
    if not visitor.readable():
        return False
    try:
        return visitor.sock.recv(1) == b""
    except ConnectionResetError:
        return True


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@h.posix_only("a per-process descriptor limit")
class LowDescriptorLimit(unittest.TestCase):
    def test_holds_keep_to_their_budget_and_every_visitor_is_recorded(self):
        ports = h.free_ports(2)
        holders_per_port, ordinary_per_port = 15, 20
        with h.Decoy(ports, preexec_fn=descriptor_limit(LOW_LIMIT)) as d:
            open_at_start = d.fd_count() - len(ports)
            budget = LOW_LIMIT - open_at_start - PER_PORT * len(ports) - SPARE
            self.assertGreater(budget, 0)
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                holders = [job.result() for job in
                           [pool.submit(hold, p) for p in ports * holders_per_port]]
                try:
                    for job in [pool.submit(h.refuse, p) for p in ports * ordinary_per_port]:
                        job.result()
                    visitors = len(holders) + len(ports) * ordinary_per_port
                    console = d.wait_records("connect", visitors)
                    # Every accepted visitor is in log.log, in the console's order.
                    self.assertEqual(d.log_records(), console)
                    self.assertEqual(stderr_lines(d), [])
                    self.assertTrue(d.alive())

                    # Past the budget, holds were released; the rest stay held.
                    h.wait_until(lambda: sum(map(released_by_decoy, holders)) >= len(holders) - budget,
                                 h.IO_TIMEOUT, "holds past the budget of %d released" % budget)
                    self.assertLessEqual(d.fd_count(), LOW_LIMIT - 2 * len(ports) - SPARE)

                    # Waiting with its holds, it uses next to no CPU time.
                    before = cpu_seconds(d.proc.pid)
                    time.sleep(1.0)
                    self.assertLess(cpu_seconds(d.proc.pid) - before, 0.1)
                    still_held = [v for v in holders if not released_by_decoy(v)]
                    self.assertEqual(len(still_held), budget)
                finally:
                    for v in holders:
                        v.close()

    def test_the_oldest_hold_is_released_first(self):
        port = h.free_port()
        with h.Decoy([port], preexec_fn=descriptor_limit(LOW_LIMIT)) as d:
            budget = LOW_LIMIT - (d.fd_count() - 1) - PER_PORT - SPARE
            holders = []
            try:
                for _ in range(budget + 5):
                    holders.append(hold(port))
                h.refuse(port)  # served once every hold before it is placed
                h.wait_until(lambda: all(released_by_decoy(v) for v in holders[:5]), h.IO_TIMEOUT,
                             "the 5 oldest holds released")
                self.assertFalse(any(released_by_decoy(v) for v in holders[5:]))
                self.assertEqual(len(d.log_records()), budget + 6)
            finally:
                for v in holders:
                    v.close()

    def test_a_limit_below_the_reserve_is_reported_once_and_nothing_is_held(self):
        ports = h.free_ports(2)
        limit = 10
        with h.Decoy(ports, preexec_fn=descriptor_limit(limit)) as d:
            h.wait_until(lambda: stderr_lines(d), h.IO_TIMEOUT, "the warning")
            reserve = d.fd_count() - len(ports) + PER_PORT * len(ports) + SPARE
            expected = ("varnholt: the descriptor limit of %d is below the %d needed with %d ports: "
                        "no connection is held open, and records may miss log.log" % (limit, reserve, len(ports)))
            holder = hold(ports[0])
            try:
                h.wait_until(lambda: released_by_decoy(holder), h.IO_TIMEOUT, "the decoy's close")
            finally:
                holder.close()
            h.refuse(ports[1])
            self.assertEqual(h.kinds(d.log_records()), ["connect", "connect"])
            self.assertEqual(d.console_records(), d.log_records())
            self.assertEqual(stderr_lines(d), [expected])
            self.assertTrue(d.alive())


if __name__ == "__main__":
    unittest.main()
