"""The scan watcher as an operator meets it: real scanners (nmap, masscan,
zmap) from a client namespace against a sensor namespace that runs the
decoy, a real service and varnholt-scan, over a veth pair."""

import os
import shutil
import subprocess
import unittest

import harness as h
import scan_harness as sh

DECOY_PORT = 2323
SERVICE_PORT = 8080
CLOSED = [21, 22, 25, 80]
SCANNED = CLOSED + [DECOY_PORT, SERVICE_PORT]
PORTS = ",".join(str(p) for p in SCANNED)

SKIP_REASON = ("the scan watcher is Linux only: not run under " + h.TARGET) if h.WINDOWS or h.RUNNER \
    else sh.missing(("nmap", "masscan", "zmap", "ss"))


def from_client(records, source=sh.CLIENT_ADDR):
    return [r for r in records if r.get("source", {}).get("ip") == source]


class Sensor(unittest.TestCase):
    """A sensor with the decoy on DECOY_PORT and a real service on
    SERVICE_PORT; each test starts its own watcher."""

    @classmethod
    def setUpClass(cls):
        cls.dir = sh.scratch_dir("varnholt-scan-")
        cls.net = sh.Network("t")
        try:
            cls.service = sh.service_in(cls.net, SERVICE_PORT, cls.dir)
            cls.decoy, cls.decoy_log = sh.decoy_in(cls.net, [DECOY_PORT], cls.dir)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for name in ("service", "decoy"):
            sh.end(getattr(cls, name, None))
        cls.net.remove()
        shutil.rmtree(cls.dir, True)

    def watcher(self, *args, **kw):
        d = sh.scratch_dir(os.path.join(self.dir, "w-"))
        w = sh.Watcher(self.net, d, "--decoy-ports", str(DECOY_PORT), *args, **kw)
        self.addCleanup(w.kill)
        return w

    def start_or_skip(self, w):
        try:
            w.start()
        except AssertionError:
            if w.proc.poll() == 4:
                self.skipTest("NFLOG or nftables cannot be set up here: " + w.said().strip())
            raise
        return w


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class ScanKinds(Sensor):

    def test_each_scan_gives_one_record_with_every_probed_port(self):
        w = self.start_or_skip(self.watcher("--window", "3"))
        stealth = sorted(SCANNED)
        # A SYN to the real service is that service's business; every
        # other kind reaches it with flags that fit no connection.
        syn = sorted(p for p in SCANNED if p != SERVICE_PORT)
        cases = [("-sS", "syn", syn), ("-sF", "fin", stealth), ("-sN", "null", stealth),
                 ("-sX", "xmas", stealth), ("-sA", "ack", stealth), ("-sM", "maimon", stealth)]
        for option, kind, ports in cases:
            with self.subTest(scan=option):
                self.net.nmap(option, PORTS)
                recs = w.new_records()
                self.assertEqual(len(recs), 1, recs)
                rec = recs[0]
                self.assertEqual(rec["event"]["action"], "scan")
                self.assertEqual(rec["event"]["dataset"], "varnholt.scan")
                self.assertEqual(rec["source"]["ip"], sh.CLIENT_ADDR)
                self.assertEqual(rec["varnholt"]["scan"]["ports"], ports)
                self.assertEqual(rec["destination"]["port"], ports[0])
                self.assertEqual(rec["varnholt"]["scan"]["kind"], [kind])
                self.assertEqual(rec["varnholt"]["scan"]["probes"], len(ports))
                self.assertEqual(rec["observer"]["hostname"], "sensor1")
                self.assertFalse(rec["varnholt"]["scan"]["verified"])
                self.assertLessEqual(rec["varnholt"]["scan"]["first"], rec["varnholt"]["scan"]["last"])
                self.assertEqual(rec["@timestamp"], rec["varnholt"]["scan"]["first"])
        self.assertEqual(w.stop(), 0)

    def test_masscan_and_zmap_sweeps(self):
        w = self.start_or_skip(self.watcher("--window", "3"))
        self.net.masscan("1-200,%d" % DECOY_PORT)
        recs = from_client(w.new_records())
        self.assertEqual(len(recs), 1, recs)
        self.assertEqual(recs[0]["varnholt"]["scan"]["ports"], list(range(1, 201)) + [DECOY_PORT])
        self.assertEqual(recs[0]["varnholt"]["scan"]["kind"], ["syn"])
        self.net.zmap(25)
        recs = from_client(w.new_records())
        self.assertEqual([r["varnholt"]["scan"]["ports"] for r in recs], [[25]])
        self.assertEqual(w.stop(), 0)

    def test_os_detection_probes_are_told_apart(self):
        w = self.start_or_skip(self.watcher("--window", "8"))
        self.net.nmap("-O", "%d,22" % DECOY_PORT, extra=["--max-os-tries", "1"])
        self.assertEqual(w.stop(), 0)
        kinds = set()
        for rec in from_client(w.new_records()):
            kinds.update(rec["varnholt"]["scan"]["kind"])
        self.assertIn("os", kinds)
        self.assertIn("syn", kinds)


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class WhatIsNotAProbe(Sensor):

    def test_real_connections_and_the_machines_own_leave_no_record(self):
        w = self.start_or_skip(self.watcher("--window", "1"))
        # The client uses the real service and connects to the decoy; the
        # sensor connects out to the client.
        listener = self.net.popen_in(self.net.client, ["python3", "-c",
                                     "import socket\ns=socket.socket()\n"
                                     "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                     "s.bind(('0.0.0.0',9000));s.listen(8)\nprint('ready',flush=True)\n"
                                     "while True:\n c,_=s.accept();c.close()\n"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(sh.end, listener)
        listener.stdout.readline()
        connect = ("import socket,sys\n"
                   "for port in map(int, sys.argv[2:]):\n"
                   "    s = socket.create_connection((sys.argv[1], port), timeout=5); s.close()\n")
        for _ in range(3):
            self.net.in_client(["python3", "-c", connect, sh.SENSOR_ADDR, str(SERVICE_PORT)])
            self.net.in_sensor(["python3", "-c", connect, sh.CLIENT_ADDR, "9000"])
        self.net.in_sensor(["python3", "-c", connect, sh.SENSOR_ADDR, str(DECOY_PORT)])  # itself
        self.net.in_client(["python3", "-c", connect, sh.SENSOR_ADDR, str(DECOY_PORT)])
        # The one probe: the handshake to the decoy port, which the decoy
        # records as well.
        recs = w.new_records()
        self.assertEqual(w.stop(), 0)
        recs += w.records()[w.read_lines:]
        self.assertEqual([(r["source"]["ip"], r["varnholt"]["scan"]["ports"]) for r in recs],
                         [(sh.CLIENT_ADDR, [DECOY_PORT])])
        def decoy_recorded():
            try:
                with open(self.decoy_log, "rb") as f:
                    return sh.CLIENT_ADDR.encode() in f.read()
            except FileNotFoundError:
                return False
        h.wait_until(decoy_recorded, 10, "the decoy's own record")

    def test_ignored_ports_and_sources_are_left_out(self):
        w = self.start_or_skip(self.watcher("--window", "2", "--ignore-ports", "21-22",
                                            "--ignore-sources", sh.OTHER_CLIENT_ADDR + "/32"))
        self.net.nmap("-sS", PORTS, source=sh.OTHER_CLIENT_ADDR)
        self.net.nmap("-sS", PORTS)
        recs = w.new_records()
        self.assertEqual(w.stop(), 0)
        recs += w.records()[w.read_lines:]
        self.assertEqual([(r["source"]["ip"], r["varnholt"]["scan"]["ports"]) for r in recs],
                         [(sh.CLIENT_ADDR, [25, 80, DECOY_PORT])])


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class Lifecycle(Sensor):

    def test_the_table_goes_on_stop_and_a_stale_one_is_replaced(self):
        w = self.start_or_skip(self.watcher("--window", "1"))
        self.assertTrue(self.net.table_exists())
        w.kill()  # kill -9: no chance to remove the table
        self.assertTrue(self.net.table_exists())
        again = self.watcher("--window", "1")
        again.start()
        listing = self.net.in_sensor(["nft", "list", "table"] + list(sh.TABLE)).stdout.decode()
        self.assertEqual(listing.count("chain input"), 1)
        self.assertIn(str(DECOY_PORT), listing)
        self.net.nmap("-sS", "22")
        self.assertEqual([r["varnholt"]["scan"]["ports"] for r in again.new_records()], [[22]])
        self.assertEqual(again.stop(), 0)
        self.assertFalse(self.net.table_exists())
        self.assertIn("stopped:", again.said())

    def test_a_flushed_ruleset_ends_it_with_status_1(self):
        w = self.start_or_skip(self.watcher())
        self.net.in_sensor(["nft", "flush", "ruleset"])  # as a reload of nftables.service does
        self.assertEqual(w.proc.wait(30), 1)
        self.assertIn("is gone (was the ruleset flushed?)", w.said())
        self.assertIn("stopped:", w.said())

    def test_other_tables_are_left_alone(self):
        own = "table inet operator_own {\n chain c { type filter hook input priority 10; }\n}\n"
        self.net.in_sensor(["nft", "-f", "-"], input=own.encode())
        self.addCleanup(self.net.in_sensor, ["nft", "delete", "table", "inet", "operator_own"], check=False)
        before = self.net.in_sensor(["nft", "list", "table", "inet", "operator_own"]).stdout
        w = self.start_or_skip(self.watcher())
        self.assertEqual(w.stop(), 0)
        self.assertEqual(self.net.in_sensor(["nft", "list", "table", "inet", "operator_own"]).stdout, before)

    def test_without_the_capability_it_says_so_in_one_line(self):
        w = self.watcher(prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"])
        w.start(wait=False)
        self.assertEqual(w.proc.wait(15), 3)
        said = w.said().splitlines()
        self.assertEqual(len(said), 1, said)
        self.assertIn("needs CAP_NET_ADMIN", said[0])
        self.assertFalse(self.net.table_exists())

    def test_rules_that_do_not_load_end_it_with_status_4(self):
        bad = os.path.join(self.dir, "broken.nft")
        with open(bad, "w") as f:
            f.write("table inet varnholt_scan { chain input { nonsense } }\n")
        w = self.watcher(rules=bad)
        w.start(wait=False)
        self.assertEqual(w.proc.wait(15), 4)
        self.assertIn("cannot load the rules in " + bad, w.said())

    def test_rotated_output_is_reopened(self):
        w = self.start_or_skip(self.watcher("--window", "1"))
        self.net.nmap("-sS", "22")
        w.new_records()
        os.rename(w.out, w.out + ".1")
        w.read_lines = 0
        self.net.nmap("-sS", "25")
        self.assertEqual([r["varnholt"]["scan"]["ports"] for r in w.new_records()], [[25]])
        self.assertEqual(w.stop(), 0)


if __name__ == "__main__":
    unittest.main()
