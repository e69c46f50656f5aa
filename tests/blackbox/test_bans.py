"""A visit turned into a ban: the shipped fail2ban filter over log.log and
the journal's form of the records, and the shipped jail run by the real
fail2ban-server with real nftables, inside a network namespace of this
test's own (the host's firewall is never touched)."""

import ast
import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from datetime import datetime

import fail2ban_harness as f2b
import harness as h

why_no_namespace = None


def setUpModule():
    global why_no_namespace
    # Before any thread exists; the filter's cases need no namespace.
    why_no_namespace = f2b.enter_network_namespace()


def needs_namespace(cls):
    def setUpClass(inner):
        if why_no_namespace:
            raise unittest.SkipTest(why_no_namespace)
    cls.setUpClass = classmethod(setUpClass)
    return cls


def connect_record(addr, port, date, clock):
    return ("\r\n发现目标:%s 攻击断口:%d 日期 %s 时间 %s\r\n" % (addr, port, date, clock)).encode("gbk")


def disconnect_record(addr, date, clock):
    return ("目标:%s 已经断开连接 日期 %s 时间 %s" % (addr, date, clock)).encode("gbk")


def stored(record):
    """A record as log.log holds it: each LF stored as CR LF."""
    return record.replace(b"\n", b"\r\n")


def local_epoch(date, clock):
    return datetime.strptime(date + " " + clock, "%Y-%m-%d %H:%M:%S").timestamp()


# The connect records of the fixture: address, port, date and time as written.
CONNECTS = [
    ("192.0.2.5", 23, "2026-1-5", "7:3:9"),
    ("10.0.0.1", 65535, "2026-12-31", "23:59:59"),
    ("203.0.113.200", 2323, "2026-10-10", "0:0:0"),
    ("198.51.100.7", 445, "2026-2-28", "12:30:5"),
]


def fixture_log():
    """log.log with connect and disconnect records, junk, a torn record and
    invalid GBK; only the CONNECTS may match."""
    c = [stored(connect_record(*r)) for r in CONNECTS]
    torn = stored(connect_record("172.16.9.9", 80, "2026-3-4", "5:6:7"))
    return b"".join([
        c[0],
        stored(disconnect_record("192.0.2.5", "2026-1-5", "7:3:12")),
        c[1],
        b"GET / HTTP/1.1\r\r\n",                          # junk of another program
        torn[:torn.index(b" \xc8\xd5\xc6\xda")],          # cut before its date: no time
        c[2],
        b"\xb7\xa2\xcf\xd6\xff\xfe:10.9.9.9 \x81\x30 \xc8\xd5\xc6\xda 2026-3-4 \xca\xb1\xbc\xe4 5:6:7\r\r\n",
        stored(disconnect_record("198.51.100.7", "2026-2-28", "12:30:9")).replace(b"\xc4\xbf", b""),
        "发现目标:10.8.8.8 攻击断口:21 日期 2026-3-4 时间 5:6:7 (UTF-8, not GBK)\r\r\n".encode("utf-8"),
        stored(disconnect_record("10.0.0.1", "2026-12-31", "23:59:59")),
        c[3],
        stored(disconnect_record("198.51.100.7", "2026-2-28", "12:30:9")),
    ])


def regex_rows(log_path, *options):
    """fail2ban-regex's matches as (address, time) pairs, one per match."""
    r = subprocess.run(["fail2ban-regex", "--out", "row"] + list(options)
                       + [log_path, os.path.join(f2b.SHIPPED, "filter.d", "varnholt.conf")],
                       capture_output=True, text=True, env={"PATH": f2b.PATH, "LANG": "C.UTF-8"}, timeout=120)
    if r.returncode != 0:
        raise AssertionError("fail2ban-regex: %s%s" % (r.stdout, r.stderr))
    rows = []
    for line in r.stdout.splitlines():
        addr, when, _ = ast.literal_eval(line.rstrip(","))
        rows.append((addr, when))
    return rows


@unittest.skipIf(h.WINDOWS, "fail2ban exists on Linux only")
class Filter(unittest.TestCase):
    def setUp(self):
        if "fail2ban-regex" in f2b.missing_tools():
            self.skipTest("not installed: fail2ban")
        self.dir = tempfile.mkdtemp(prefix="varnholt-f2b-regex-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_log_log_every_connect_once_with_its_address_and_time(self):
        path = self.write("log.log", fixture_log())
        rows = regex_rows(path, "-e", "gbk")
        self.assertEqual(rows, [(a, local_epoch(d, t)) for a, _, d, t in CONNECTS])

    def test_the_decoys_own_records_match(self):
        # What the decoy itself writes, byte for byte, for a visit and its
        # disconnect: one match.
        port = h.free_port()
        with h.Decoy([port]) as d:
            h.welcome(port, close_first=True)
            d.wait_records("disconnect", 1)
            path = self.write("log.log", d.log_bytes())
            records = d.log_records()
        rows = regex_rows(path, "-e", "gbk")
        self.assertEqual([a for a, _ in rows], ["127.0.0.1"])
        self.assertEqual(len(records), 2)

    def test_journal_form_matches_each_connect_only(self):
        # As the systemd backend hands the regex a journal entry: host,
        # identifier and pid, then the console line (UTF-8; journald drops
        # its CR, kept here on every other line all the same), the time
        # coming from the journal, so no date is cut out here.
        lines = []
        for i, (a, p, d, t) in enumerate(CONNECTS):
            cr = "\r" if i % 2 else ""
            lines.append("sensor-1 varnholt[812]: " + cr)
            lines.append("sensor-1 varnholt[812]: 发现目标:%s 攻击断口:%d 日期 %s 时间 %s%s" % (a, p, d, t, cr))
            lines.append("sensor-1 varnholt[812]: ")
            lines.append("sensor-1 varnholt[812]: 目标:%s 已经断开连接 日期 %s 时间 %s" % (a, d, t))
        lines += [
            "sensor-1 varnholt[812]: 发现目标:172.16.9.9 攻击断口:80",  # a line cut short
            "sensor-1 other[9]: 发现目标:10.7.7.7 攻击断口:22 日期 2026-3-4 时间 5:6:7",
            "sensor-1 varnholt[812]: varnholt: port 23: cannot listen: Permission denied",
            "发现目标:10.6.6.6 攻击断口:22 日期 2026-3-4 时间 5:6:7",  # log.log's form, date not cut
        ]
        path = self.write("journal.txt", "\n".join(lines).encode("utf-8") + b"\n")
        rows = regex_rows(path, "-d", "{NONE}")
        self.assertEqual([a for a, _ in rows], [a for a, _, _, _ in CONNECTS])


class Host:
    """A host in the namespace: a decoy on one port, a stand-in for a real service on another, and fail2ban."""

    def start(self, **jail):
        self.service = f2b.StandIn()
        self.port = h.free_port()
        self.decoy = h.Decoy([self.port])
        self.decoy.start()
        # As the package lays it out: log.log is there before any visitor,
        # for fail2ban refuses to start a jail whose log file is missing.
        open(self.decoy.path("log.log"), "ab").close()
        self.fail2ban = f2b.Fail2ban(self.decoy.path("log.log"), **jail)
        self.fail2ban.start()

    def stop(self):
        if getattr(self, "fail2ban", None) is not None:
            self.fail2ban.close()
        if getattr(self, "decoy", None) is not None:
            self.decoy.stop()
        if getattr(self, "service", None) is not None:
            self.service.close()

    def shut_out(self, source):
        return not f2b.can_connect(source, self.service.port) and not f2b.can_connect(source, self.port)


BAN_WAIT = 5.0       # from the visit to the ban on every port
BAN_TIME = 15        # seconds; covers the wait, the checks and a restart


@unittest.skipIf(h.WINDOWS, "fail2ban exists on Linux only")
@needs_namespace
class Ban(unittest.TestCase):
    def setUp(self):
        self.ns = Host()
        self.addCleanup(self.ns.stop)
        self.ns.start(bantime=BAN_TIME, ignoreip="127.0.0.7", ignoreself="false")

    def test_visit_ban_on_every_port_ignored_address_restart_unban_return_and_rotation(self):
        ns = self.ns
        server = ns.fail2ban
        self.assertTrue(f2b.can_connect("127.0.0.5", ns.service.port))
        self.assertIsNotNone(f2b.visit("127.0.0.7", ns.port), "ignored address refused")
        self.assertIsNotNone(f2b.visit("127.0.0.5", ns.port), "first visit refused")
        start = time.monotonic()
        while not ns.shut_out("127.0.0.5"):
            self.assertLess(time.monotonic() - start, BAN_WAIT,
                            "127.0.0.5 not shut out of both ports within %g s: %s" % (BAN_WAIT, server.output()))
            time.sleep(0.05)
        self.assertEqual(server.banned(), {"127.0.0.5"})
        self.assertEqual(server.nft_set(), {"127.0.0.5"})
        # Its neighbour still reaches both; the ignored address, whose
        # record came first, was never banned.
        self.assertTrue(f2b.can_connect("127.0.0.7", ns.service.port))
        self.assertTrue(f2b.can_connect("127.0.0.6", ns.service.port))
        self.assertTrue(f2b.can_connect("127.0.0.6", ns.port))  # a visit: it is banned next
        self.assertNotIn("127.0.0.7", server.banned())
        self.assertIn("Ignore 127.0.0.7", server.log_text())

        # A restart during the ban restores it from the database.
        server.stop()
        server.start()
        h.wait_until(lambda: ns.shut_out("127.0.0.5"), 10, "127.0.0.5 shut out again after the restart")
        self.assertIn("Restore Ban 127.0.0.5", server.log_text())
        self.assertIn("127.0.0.5", server.banned())
        self.assertNotIn("127.0.0.7", server.banned())

        # After the ban time it may connect again.
        h.wait_until(lambda: f2b.can_connect("127.0.0.5", ns.service.port), BAN_TIME + 15,
                     "127.0.0.5 unbanned after %d s" % BAN_TIME)
        self.assertNotIn("127.0.0.5", server.nft_set())
        # Coming back costs a longer ban (bantime.increment).
        self.assertTrue(f2b.can_connect("127.0.0.5", ns.port))
        h.wait_until(lambda: ns.shut_out("127.0.0.5"), BAN_WAIT, "127.0.0.5 banned again")
        self.assertEqual(server.ban_seconds("127.0.0.5"), 2 * BAN_TIME)

        # Rotated as logrotate does it (a rename; the decoy makes the next
        # log.log): the next visitor is banned all the same.
        os.rename(ns.decoy.path("log.log"), ns.decoy.path("log.log.1"))
        time.sleep(1.5)  # fail2ban has seen the file go
        self.assertIsNotNone(f2b.visit("127.0.0.8", ns.port))
        h.wait_until(lambda: ns.shut_out("127.0.0.8"), BAN_WAIT, "127.0.0.8 banned after the rotation")


VISITORS = 2000
ADDRESSES = ["127.0.1.%d" % i for i in range(1, 201)]


@unittest.skipIf(h.WINDOWS, "fail2ban exists on Linux only")
@needs_namespace
class Load(unittest.TestCase):
    def setUp(self):
        self.ns = Host()
        self.addCleanup(self.ns.stop)
        self.ns.start(ignoreip="127.0.0.7", ignoreself="false")

    def test_2000_visitors_from_200_addresses_give_200_bans(self):
        ns = self.ns
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda i: f2b.visit(ADDRESSES[i % len(ADDRESSES)], ns.port),
                          range(VISITORS)))
        h.wait_until(lambda: ns.fail2ban.total_banned() >= len(ADDRESSES), 120,
                     "%d bans: %s" % (len(ADDRESSES), ns.fail2ban.status()))
        time.sleep(3)  # nothing more comes
        self.assertEqual(ns.fail2ban.total_banned(), len(ADDRESSES))
        self.assertEqual(ns.fail2ban.banned(), set(ADDRESSES))
        self.assertEqual(ns.fail2ban.nft_set(), set(ADDRESSES))
        bans = [line for line in ns.fail2ban.log_text().splitlines() if "] Ban " in line]
        self.assertEqual(len(bans), len(ADDRESSES))
        records = [r for r in ns.decoy.log_records() if r.kind == "connect"]
        self.assertEqual(set(r.addr for r in records), set(ADDRESSES))


if __name__ == "__main__":
    unittest.main()
