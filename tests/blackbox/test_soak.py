"""Hostile soak: tens of thousands of visitors on 78 ports within seconds,
mixing junk, resets, half-closes, silent visitors, connect floods and
ordinary visitors. Afterwards the decoy must be alive, serve every port
byte-exact, hold a bounded number of descriptors, and have one intact
connect record per accepted connection.

VARNHOLT_SOAK_VISITORS scales it (sanitizer builds run a short soak)."""

import multiprocessing
import os
import random
import socket
import struct
import time
import unittest
from collections import Counter

import harness as h

# config.ini is read up to its 500th character: 26 + 78 entries of "NNNNN-".
PORTS = 78
SILENT_PORTS = 5  # silent visitors stall their port, so they get ports of their own
VISITORS = int(os.environ.get("VARNHOLT_SOAK_VISITORS", "20000"))
WORKERS = 8
TIME_LIMIT = 60.0  # the load stops here even if not every visitor has run
IO_LIMIT = 10.0

WELCOME_HEAD = b"*" + b"=" * 63 + b"\r\nWelcome to Microsoft Telnet Server.\r\n"

BEHAVIOURS = [  # (name, weight)
    ("flood", 30),
    ("reset", 15),
    ("junk", 15),
    ("half_close", 10),
    ("refuse", 15),
    ("accept", 15),
]


def _connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(IO_LIMIT)
    s.connect(("127.0.0.1", port))
    return s


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def _until_close(s, limit=1 << 16):
    data = b""
    while len(data) <= limit:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def _reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def _visit(kind, port, rng):
    """Runs one visitor; returns (connected, mismatch)."""
    s = _connect(port)
    try:
        if kind == "flood":
            s.close()
        elif kind == "reset":
            _reset(s)
        elif kind == "junk":
            s.sendall(bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))))
            if rng.random() < 0.5:
                _reset(s)
            else:
                _until_close(s)
        elif kind == "half_close":
            s.shutdown(socket.SHUT_WR)
            return True, _until_close(s) != h.PROMPT_BLOCK
        elif kind == "refuse":
            prompt = _recv_exact(s, 1024)
            s.sendall(b"n")
            return True, prompt != h.PROMPT_BLOCK or _until_close(s) != b""
        elif kind == "accept":
            prompt = _recv_exact(s, 1024)
            s.sendall(b"y")
            welcome = _recv_exact(s, 1024)
            return True, prompt != h.PROMPT_BLOCK or not welcome.startswith(WELCOME_HEAD)
        elif kind == "silent":
            time.sleep(rng.uniform(0.0, 0.5))
    finally:
        s.close()
    return True, False


def _worker(args):
    seed, ports, count, deadline = args
    rng = random.Random(seed)
    names = [n for n, _ in BEHAVIOURS]
    weights = [w for _, w in BEHAVIOURS]
    loud_ports, silent_ports = ports[SILENT_PORTS:], ports[:SILENT_PORTS]
    counts = Counter()
    for i in range(count):
        if time.monotonic() > deadline:
            counts["cut_by_time_limit"] += count - i
            break
        if rng.random() < 0.003:
            kind, port = "silent", rng.choice(silent_ports)
        else:
            kind, port = rng.choices(names, weights)[0], rng.choice(loud_ports)
        try:
            connected, mismatch = _visit(kind, port, rng)
        except (ConnectionError, socket.timeout, OSError) as e:
            counts["error:" + kind + ":" + type(e).__name__] += 1
            continue
        counts["connected"] += connected
        counts["ordinary"] += kind in ("refuse", "accept", "half_close")
        counts["mismatch:" + kind] += mismatch
        counts[kind] += 1
    return counts


class HostileSoak(unittest.TestCase):
    def test_survives_hostile_visitors_and_records_each_once(self):
        ports = h.free_ports(PORTS)
        with h.Decoy(ports, short_waits=True) as d:
            idle_fds = None if h.WINDOWS else d.fd_count()
            deadline = time.monotonic() + TIME_LIMIT
            per_worker = VISITORS // WORKERS
            jobs = [(seed, ports, per_worker, deadline) for seed in range(WORKERS)]
            started = time.monotonic()
            with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
                totals = sum(pool.map(_worker, jobs), Counter())
            took = time.monotonic() - started
            print("\nsoak: %d visitors in %.1f s: %s" % (VISITORS, took, dict(sorted(totals.items()))))

            self.assertTrue(d.alive())
            mismatches = {k: v for k, v in totals.items() if k.startswith("mismatch:") and v}
            self.assertEqual(mismatches, {})
            self.assertGreater(totals["ordinary"], VISITORS // 10)

            # Every port still serves, byte-exact.
            for port in ports:
                with h.Visitor(port) as v:
                    self.assertEqual(v.recv_exact(1024), h.PROMPT_BLOCK, "port %d" % port)
                    v.send(b"y")
                    self.assertTrue(v.recv_exact(1024).startswith(WELCOME_HEAD))

            # The held connections are released: the descriptors go back down.
            if idle_fds is not None:
                h.wait_until(lambda: d.fd_count() <= idle_fds + 10, 30.0,
                             "descriptors back near %d (now %d)" % (idle_fds, d.fd_count()))

            # One intact connect record per accepted connection, in both places.
            accepted = totals["connected"] + PORTS
            console = d.wait_console(lambda rs: h.kinds(rs).count("connect") >= totals["ordinary"] + PORTS,
                                     "the ordinary visitors' records")
            # Visitors still waiting in a backlog may be served after the
            # load ends: a record is printed before it is stored, so wait
            # until both places agree rather than read them once each.
            def stored_as_printed():
                log = d.log_records()  # fails on any torn or mixed record
                printed = h.kinds(d.console_records()).count("connect")
                return log if h.kinds(log).count("connect") == printed else None
            log = h.wait_until(stored_as_printed, 30.0, "every printed connect record in log.log")
            connects = h.kinds(log).count("connect")
            self.assertLessEqual(connects, accepted)
            self.assertGreaterEqual(connects, totals["ordinary"] + PORTS)
            self.assertTrue(all(r.port in ports for r in log if r.kind == "connect"))
            del console


if __name__ == "__main__":
    unittest.main()
