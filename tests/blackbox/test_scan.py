"""The scan watcher as an operator meets it: real scanners (nmap, masscan,
zmap, hping3) from a client namespace against a sensor namespace that runs
the decoy, a real service and varnholt-scan, over a veth pair."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import harness as h
import scan_harness as sh

DECOY_PORT = 2323
SERVICE_PORT = 8080
CLOSED = [21, 22, 25, 80]
SCANNED = CLOSED + [DECOY_PORT, SERVICE_PORT]
PORTS = ",".join(str(p) for p in SCANNED)

SKIP_REASON = ("the scan watcher is Linux only: not run under " + h.TARGET) if h.WINDOWS or h.RUNNER \
    else sh.missing(("nmap", "masscan", "zmap", "hping3", "ss"))


def from_client(records, source=sh.CLIENT_ADDR):
    return [r for r in records if r.get("source", {}).get("ip") == source]


def action(records, name):
    return [r for r in records if r["event"]["action"] == name]


def scan_of(rec):
    return rec["varnholt"]["scan"]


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

    def stopped_records(self, w):
        """Stops the watcher (status 0) and gives every record it wrote."""
        self.assertEqual(w.stop(), 0, w.said())
        return w.records()


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class ScanKinds(Sensor):

    def test_each_scan_gives_one_record_with_every_probed_port(self):
        w = self.start_or_skip(self.watcher("--quiet", "2"))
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
                self.assertEqual(scan_of(rec)["ports"], sh.port_ranges(ports))
                self.assertEqual(rec["destination"]["port"], ports[0])
                self.assertEqual(scan_of(rec)["kind"], [kind])
                self.assertEqual(scan_of(rec)["probes"], len(ports))
                self.assertEqual(rec["observer"]["hostname"], "sensor1")
                self.assertFalse(scan_of(rec)["verified"])
                self.assertLessEqual(scan_of(rec)["first"], scan_of(rec)["last"])
                self.assertEqual(rec["@timestamp"], scan_of(rec)["first"])
        self.assertEqual(w.stop(), 0)

    def test_udp_sctp_icmp_and_ipv6_scans_each_with_their_kinds(self):
        w = self.start_or_skip(self.watcher("--quiet", "2"))
        udp = list(range(1000, 1020))
        cases = [
            ("nmap -sU", ["-sU", "-Pn", "-p", ",".join(map(str, udp))], sh.CLIENT_ADDR,
             ["udp"], udp),
            ("nmap -sY", ["-sY", "-Pn", "-p", "1-6"], sh.CLIENT_ADDR, ["sctp-init"], list(range(1, 7))),
            ("nmap -sZ", ["-sZ", "-Pn", "-p", "1-6"], sh.CLIENT_ADDR, ["sctp-cookie-echo"],
             list(range(1, 7))),
            ("nmap -sn -PE -PP -PM", ["-sn", "-PE", "-PP", "-PM", "--disable-arp-ping"], sh.CLIENT_ADDR,
             ["icmp-echo", "icmp-timestamp", "icmp-mask"], []),
            # Nothing listens on IPv6 here, the service neither.
            ("nmap -6 -sS", ["-6", "-sS", "-Pn", "-p", PORTS], sh.CLIENT_ADDR6, ["syn"],
             sorted(SCANNED)),
        ]
        for name, argv, source, kinds, ports in cases:
            with self.subTest(scan=name):
                target = sh.SENSOR_ADDR6 if "-6" in argv else sh.SENSOR_ADDR
                self.net.in_client(["nmap", "-n", "--max-retries", "0"] + argv + [target], timeout=180)
                recs = w.new_records(timeout=30)
                self.assertEqual([(r["source"]["ip"], scan_of(r)["kind"]) for r in recs],
                                 [(source, kinds)])
                self.assertEqual(scan_of(recs[0])["ports"], sh.port_ranges(ports))
                self.assertEqual("destination" in recs[0], bool(ports))
        self.assertEqual(w.stop(), 0)

    def test_masscan_and_zmap_sweeps(self):
        w = self.start_or_skip(self.watcher("--quiet", "2", "--threshold", "canary"))
        self.net.masscan("1-200,%d" % DECOY_PORT)
        recs = from_client(w.new_records())
        self.assertEqual(len(recs), 1, recs)
        self.assertEqual(scan_of(recs[0])["ports"], "1-200,%d" % DECOY_PORT)
        self.assertEqual(scan_of(recs[0])["kind"], ["syn"])
        self.net.zmap(25)
        recs = from_client(w.new_records())
        self.assertEqual([scan_of(r)["ports"] for r in recs], ["25"])
        self.assertEqual(w.stop(), 0)

    def test_a_full_sweep_at_100000_per_second_keeps_its_ports(self):
        w = self.start_or_skip(self.watcher("--quiet", "2"))
        self.net.masscan("1-65535", rate=100000)
        recs = from_client(w.new_records(timeout=60))
        self.assertEqual(len(recs), 1, [scan_of(r)["probes"] for r in recs])
        ports = sh.expand_ports(scan_of(recs[0])["ports"])
        self.assertGreaterEqual(len(ports), 65535 * 0.99, "%d ports" % len(ports))
        self.assertNotIn("ports_cut", scan_of(recs[0]))
        self.assertEqual(w.stop(), 0)

    def test_a_slow_scan_is_one_scan(self):
        w = self.start_or_skip(self.watcher("--quiet", "8"))
        ports = list(range(3001, 3016))
        self.net.nmap("-sS", ",".join(map(str, ports)), extra=["--scan-delay", "3s"])
        recs = self.stopped_records(w)
        self.assertEqual([(r["event"]["action"], scan_of(r)["ports"]) for r in recs],
                         [("scan", sh.port_ranges(ports))])

    def test_os_detection_probes_are_told_apart(self):
        w = self.start_or_skip(self.watcher("--quiet", "8", "--threshold", "canary"))
        self.net.nmap("-O", "%d,22" % DECOY_PORT, extra=["--max-os-tries", "1"])
        kinds = set()
        for rec in from_client(self.stopped_records(w)):
            kinds.update(scan_of(rec)["kind"])
        self.assertIn("os", kinds)
        self.assertIn("syn", kinds)


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class Counts(Sensor):

    def test_each_packet_is_one_probe(self):
        w = self.start_or_skip(self.watcher("--quiet", "2", "--threshold", "canary"))
        cases = [("syn", ["-S", "-p", "4001"], 5), ("fin", ["-F", "-p", "4002"], 4),
                 ("null", ["-p", "4003"], 3), ("xmas", ["-F", "-P", "-U", "-p", "4004"], 4),
                 ("maimon", ["-F", "-A", "-p", "4005"], 3), ("ack", ["-A", "-p", "4006"], 5),
                 ("other", ["-S", "-F", "-p", "4007"], 3),
                 ("udp", ["-2", "-p", "4008"], 4), ("icmp-echo", ["-1"], 3),
                 ("icmp-timestamp", ["-1", "-C", "13"], 3), ("icmp-mask", ["-1", "-C", "17"], 2)]
        for kind, args, count in cases:
            with self.subTest(kind=kind):
                self.net.hping3(*args, count=count)
                recs = w.new_records()
                self.assertEqual([(scan_of(r)["kind"], scan_of(r)["probes"]) for r in recs],
                                 [([kind], count)])
        self.assertEqual(w.stop(), 0)


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class Noise(Sensor):

    def test_background_sources_give_one_summary_and_no_scan(self):
        w = self.start_or_skip(self.watcher("--quiet", "2"))
        # Each packet from a source of its own, each to one port.
        self.net.hping3("--rand-source", "-S", "-p", "23", count=300)
        self.net.hping3("--rand-source", "-S", "-p", "445", count=100)
        # One lone ping and one lone SYN from the client are noise too.
        self.net.hping3("-1", count=1)
        self.net.hping3("-S", "-p", "4100", count=1)
        recs = self.stopped_records(w)
        self.assertEqual(action(recs, "scan"), [])
        noise = action(recs, "scan-noise")
        self.assertEqual(len(noise), 1, recs)
        n = scan_of(noise[0])
        self.assertNotIn("source", noise[0])
        # Random sources the kernel drops as martians never reach the rules.
        self.assertGreater(n["sources"], 250)
        self.assertLessEqual(n["sources"], 401)
        self.assertEqual(n["probes"], n["sources"] + 1)
        self.assertTrue({23, 445} <= set(sh.expand_ports(n["ports"])), n["ports"])
        self.assertEqual(n["kind"], ["syn", "icmp-echo"])
        self.assertIn("%d background sources" % n["sources"], w.said())

    def test_a_host_discovery_is_a_scan(self):
        w = self.start_or_skip(self.watcher("--quiet", "2"))
        self.net.in_client(["nmap", "-n", "-sn", "--disable-arp-ping", sh.SENSOR_ADDR], timeout=60)
        recs = w.new_records()
        self.assertEqual([(r["source"]["ip"], r["event"]["action"]) for r in recs],
                         [(sh.CLIENT_ADDR, "scan")])
        self.assertTrue({"icmp-echo", "icmp-timestamp"} <= set(scan_of(recs[0])["kind"]))
        self.assertEqual(w.stop(), 0)

    def test_a_spoofed_flood_stays_bounded(self):
        w = self.start_or_skip(self.watcher("--quiet", "2", "--status-every", "1"))
        started = time.monotonic()
        flood = self.net.popen_in(self.net.client, ["hping3", "--flood", "--rand-source", "-S", "-p", "80",
                                                    sh.SENSOR_ADDR],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(sh.end, flood)
        # Until the watcher has read a good many of the flood's probes.
        def read_probes():
            lines = [l for l in w.said().splitlines() if "so far:" in l]
            return int(lines[-1].split("so far: ")[1].split()[0]) if lines else 0
        h.wait_until(lambda: read_probes() >= 100000, 60, "100 000 probes of the flood read")
        self.net.nmap("-sS", PORTS)
        flood.send_signal(signal.SIGINT)
        flood.wait(20)
        minutes = (time.monotonic() - started) / 60
        recs = self.stopped_records(w)
        real = from_client(recs)
        self.assertEqual(len(real), 1, real)
        self.assertEqual(sh.expand_ports(scan_of(real[0])["ports"]),
                         sorted(p for p in SCANNED if p != SERVICE_PORT))
        others = [r for r in recs if r not in real]
        self.assertLessEqual(len(others), 2, "%.1f records per minute: %s"
                             % (len(others) / minutes, [r["event"]["action"] for r in others]))
        self.assertEqual([r["event"]["action"] for r in others if r["event"]["action"] == "scan"], [])


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class WhatIsNotAProbe(Sensor):

    def test_real_connections_and_the_machines_own_leave_no_record(self):
        # A connection the sensor opened before the watcher started, whose
        # data conntrack meets mid-stream once the table is there.
        peer = self.net.popen_in(self.net.client, ["python3", "-c",
                                 "import socket\ns=socket.socket()\n"
                                 "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                 "s.bind(('0.0.0.0',9000));s.listen(8)\nprint('ready',flush=True)\n"
                                 "c,_=s.accept()\n"
                                 "while True:\n d=c.recv(100)\n if not d: break\n c.sendall(d*3)\n"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(sh.end, peer)
        peer.stdout.readline()
        talker = self.net.popen_in(self.net.sensor, ["python3", "-c",
                                   "import socket,sys\n"
                                   "s=socket.create_connection((%r,9000))\nprint('open',flush=True)\n"
                                   "for line in sys.stdin:\n s.sendall(line.encode()); s.recv(1000)\n"
                                   "print('done',flush=True)\n" % sh.CLIENT_ADDR],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(sh.end, talker)
        talker.stdout.readline()
        # Nothing tracked it: the watcher's table is the first to turn
        # connection tracking on in this namespace, and meets it mid-stream.
        w = self.start_or_skip(self.watcher("--quiet", "1", "--threshold", "canary"))
        for _ in range(20):
            talker.stdin.write(b"x" * 50 + b"\n")
        talker.stdin.close()
        self.assertEqual(talker.stdout.readline().strip(), b"done")
        connect = ("import socket,sys\n"
                   "for _ in range(int(sys.argv[3])):\n"
                   "    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)\n"
                   "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                   "    if sys.argv[4:] == ['answer']:\n"
                   "        s.settimeout(5)\n"
                   "        while s.recv(4096): pass\n"
                   "    s.close()\n")
        self.net.in_client(["python3", "-c", connect, sh.SENSOR_ADDR, str(SERVICE_PORT), "200", "answer"])
        self.net.in_sensor(["python3", "-c", connect, sh.SENSOR_ADDR, str(DECOY_PORT), "1"])  # itself
        self.net.in_client(["python3", "-c", connect, sh.SENSOR_ADDR, str(DECOY_PORT), "50"])
        # The one scan: the handshakes to the decoy port, which the decoy
        # records as well.
        recs = self.stopped_records(w)
        self.assertEqual([(r["source"]["ip"], scan_of(r)["ports"]) for r in action(recs, "scan")],
                         [(sh.CLIENT_ADDR, str(DECOY_PORT))])
        self.assertEqual(scan_of(action(recs, "scan")[0])["probes"], 50)
        self.assertEqual(len(recs), 1, recs)

        def decoy_recorded():
            try:
                with open(self.decoy_log, "rb") as f:
                    return sh.CLIENT_ADDR.encode() in f.read()
            except FileNotFoundError:
                return False
        h.wait_until(decoy_recorded, 10, "the decoy's own record")

    def test_ignored_ports_and_sources_are_left_out(self):
        w = self.start_or_skip(self.watcher("--quiet", "2", "--ignore-ports", "21-22",
                                            "--ignore-sources", sh.OTHER_CLIENT_ADDR + "/32,"
                                            + sh.CLIENT_ADDR6 + "/128"))
        self.net.nmap("-sS", PORTS, source=sh.OTHER_CLIENT_ADDR)
        self.net.in_client(["nmap", "-6", "-n", "-Pn", "-sS", "--max-retries", "0", "-p", PORTS,
                            sh.SENSOR_ADDR6], timeout=120)
        self.net.nmap("-sS", PORTS)
        recs = self.stopped_records(w)
        self.assertEqual([(r["source"]["ip"], scan_of(r)["ports"]) for r in recs],
                         [(sh.CLIENT_ADDR, "25,80,%d" % DECOY_PORT)])


@unittest.skipIf(SKIP_REASON, SKIP_REASON)
class Lifecycle(Sensor):

    def test_the_table_goes_on_stop_and_a_stale_one_is_replaced(self):
        w = self.start_or_skip(self.watcher("--quiet", "1"))
        self.assertTrue(self.net.table_exists())
        w.kill()  # kill -9: no chance to remove the table
        self.assertTrue(self.net.table_exists())
        again = self.watcher("--quiet", "1", "--threshold", "canary")
        again.start()
        listing = self.net.in_sensor(["nft", "list", "table"] + list(sh.TABLE)).stdout.decode()
        self.assertEqual(listing.count("chain input"), 1)
        self.assertIn(str(DECOY_PORT), listing)
        self.net.nmap("-sS", "22")
        self.assertEqual([scan_of(r)["ports"] for r in again.new_records()], ["22"])
        self.assertEqual(again.stop(), 0)
        self.assertFalse(self.net.table_exists())
        self.assertIn("stopped:", again.said())

    def test_a_flushed_ruleset_or_table_ends_it_with_status_1(self):
        for command in (["nft", "flush", "ruleset"],  # as a reload of nftables.service does
                        ["nft", "flush", "table"] + list(sh.TABLE)):
            with self.subTest(command=" ".join(command)):
                w = self.start_or_skip(self.watcher())
                self.net.in_sensor(command)
                self.assertEqual(w.proc.wait(30), 1)
                said = w.said().splitlines()
                self.assertEqual(len([l for l in said if "is gone or emptied" in l]), 1, said)
                self.assertIn("stopped:", said[-1])
                self.assertFalse(self.net.table_exists())

    def test_an_out_file_that_is_a_link_or_no_regular_file_is_refused(self):
        d = sh.scratch_dir(os.path.join(self.dir, "out-"))
        target = os.path.join(d, "elsewhere")
        open(target, "wb").close()
        link, fifo = os.path.join(d, "link.jsonl"), os.path.join(d, "fifo.jsonl")
        os.symlink(target, link)
        os.mkfifo(fifo)
        for out, why in ((link, "a symbolic link"), (fifo, "not a regular file")):
            with self.subTest(out=why):
                w = self.watcher(out=out)
                w.start(wait=False)
                self.assertEqual(w.proc.wait(15), 1)
                said = w.said().splitlines()
                self.assertEqual(len(said), 1, said)
                self.assertIn(why, said[0])
                self.assertFalse(self.net.table_exists())
        self.assertEqual(os.path.getsize(target), 0)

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
        w = self.start_or_skip(self.watcher("--quiet", "1", "--threshold", "canary"))
        self.net.nmap("-sS", "22")
        w.new_records()
        os.rename(w.out, w.out + ".1")
        w.read_lines = 0
        self.net.nmap("-sS", "25")
        self.assertEqual([scan_of(r)["ports"] for r in w.new_records()], ["25"])
        self.assertEqual(w.stop(), 0)


if __name__ == "__main__":
    unittest.main()
