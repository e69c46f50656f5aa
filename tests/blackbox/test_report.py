"""varnholt-report as an operator runs it: a page from log.log files,
standard input and the exporter's JSON lines, whose figures equal what the
records hold; bad bytes skipped and shown; hostile text escaped; a bounded
page whatever the input; exit status and messages."""

import csv
import json
import os
import re
import shutil
import stat
import tempfile
import threading
import unittest

import export_harness as eh
import harness as h
import report_example as ex
import report_harness as rh


@unittest.skipUnless(rh.report(), "VARNHOLT_REPORT_BIN is not set")
class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-report-")
        self.events, self.roles = ex.visits()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

    def page(self, name="report.html"):
        with open(os.path.join(self.dir, name), encoding="utf-8") as f:
            return f.read()

    def make(self, *args, stdin=b""):
        code, out, err = rh.run(list(args), self.dir, stdin=stdin)
        self.assertEqual(code, 0, err)
        return out, err

    def test_figures_equal_the_records_known_counts(self):
        self.write("log.log", ex.log_bytes(self.events))
        _, err = self.make()  # INPUT log.log and -o report.html by default
        page = self.page()
        d = rh.figures(page)
        want = ex.expected(self.events, self.roles)
        self.assertEqual(err, "varnholt-report: wrote report.html: %d connections from %d sources\n" % (
            want["connections"], want["sources"]))
        for key in ("connections", "disconnects", "sources", "networks", "ports", "port_rows",
                    "busiest_hour", "period"):
            self.assertEqual(d[key], want[key], key)
        self.assertEqual({k: v[0] for k, v in d["behaviour"].items()},
                         {"scanners": want["scanners"], "repeaters": want["repeaters"], "others": want["others"]})
        self.assertEqual(d["top_sources"][0]["address"], want["top_source"])
        self.assertEqual(d["bucket"], "hour")
        self.assertEqual(len(d["timeline"]), 7 * 24 - 2)  # 00:00 of the first day to 21:00 of the last
        self.assertEqual(sum(r[1] for r in d["timeline"]), want["connections"])
        self.assertEqual(sum(map(sum, d["heat"])), want["connections"])
        self.assertEqual(sum(r[1] for r in d["new_sources"]), want["sources"])
        self.assertEqual(d["inputs"], [{"name": "log.log", "kind": "log.log",
                                        "records": len(self.events), "skipped_bytes": 0}])
        # The tables say the same for a reader.
        text = rh.visible_text(page)
        self.assertIn("scanners: sources that touched 5 or more distinct ports within 60 s".lower(),
                      " ".join(text.lower().split()).replace("scanners : ", "scanners: "))
        self.assertNotIn("NaN", page)
        # The disconnect records are counted as what they say: the visitor left first.
        self.assertIn(" %d visitors who left first " % want["disconnects"],
                      " ".join(text.replace("\u202f", "").split()) + " ")

    def test_junk_and_a_torn_record_are_skipped_and_shown(self):
        data = ex.log_bytes(self.events)
        junk = b"\x00\xffnot a record\r\n" * 3
        torn = ex.log_bytes([self.events[-1]])[:-9]
        self.write("log.log", data[:500] + junk + data[500:] + torn)
        _, err = self.make("-o", "page.html", "log.log")
        d = rh.figures(self.page("page.html"))
        skipped = d["inputs"][0]["skipped_bytes"]
        self.assertGreaterEqual(skipped, len(junk) + len(torn))
        self.assertLess(skipped, len(junk) + len(torn) + 200)  # at most the records the junk cut
        self.assertIn("log.log: skipped %d bytes" % skipped, err)
        self.assertIn("%d bytes skipped" % skipped, rh.visible_text(self.page("page.html")).replace("\u202f", ""))
        self.assertGreaterEqual(d["connections"], ex.expected(self.events, self.roles)["connections"] - 2)

    def test_a_hostile_sensor_name_shows_as_text(self):
        evil = "<script>alert(1)</script>"
        self.write("events.jsonl", rh.event_line("2026-12-21T01:02:03", "connect", "192.0.2.1", 23, evil) +
                   rh.event_line("2026-12-21T01:02:04", "connect", "192.0.2.2", 23, "b&b\"'"))
        self.make("--title", "<b>fleet</b>", "events.jsonl")
        page = self.page()
        self.assertNotIn("<script>alert", page)
        self.assertNotIn("<b>fleet", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertIn(evil, rh.visible_text(page))
        self.assertEqual(page.count("<script"), 1)  # the data block alone
        self.assertEqual([s["name"] for s in rh.figures(page)["sensors"]], [evil, "b&b\"'"])

    def test_control_characters_in_a_sensor_name_are_cleaned_and_every_name_isolated(self):
        # As the exporter cleans a sensor's name: control characters become
        # U+FFFD. A bidirectional control stays, inside an element of its
        # own (<bdi>) wherever the name shows in the text (each chart label
        # is an SVG text element of its own).
        raw = "a\x00b\x1bc\x7f\x85d\u202ee"
        clean = "a\ufffdb\ufffdc\ufffd\ufffdd\u202ee"
        self.write("events.jsonl", rh.event_line("2026-12-21T01:02:03", "connect", "192.0.2.1", 23, raw) +
                   rh.event_line("2026-12-21T01:02:04", "connect", "192.0.2.1", 22, "plain"))
        self.make("events.jsonl")
        with open(os.path.join(self.dir, "report.html"), "rb") as f:
            data = f.read()
        for raw_byte in (b"\x00", b"\x1b", b"\x7f", b"\xc2\x85"):
            self.assertFalse(raw_byte in data, raw_byte)
        page = data.decode("utf-8")
        self.assertEqual([s["name"] for s in rh.figures(page)["sensors"]], [clean, "plain"])
        text = rh.visible_text(re.sub(r"<svg.*?</svg>", "", page, flags=re.S)
                               .replace("<bdi>", "\x01").replace("</bdi>", "\x02"))
        self.assertEqual(re.findall("\x01([^\x01\x02]*)\x02", text).count(clean), 3)  # header, source, sensor
        outside = re.sub("\x01[^\x01\x02]*\x02", "", text)
        self.assertNotIn("\u202e", outside)
        self.assertNotIn("plain", outside)

    def test_standard_input_log_and_json_lines_mixed(self):
        half = len(self.events) // 2
        first, second = self.events[:half], self.events[half:]
        self.write("events.jsonl", "".join(
            rh.event_line(t.strftime("%Y-%m-%dT%H:%M:%S"), kind, a, port, "far-away") for t, kind, a, port in second))
        self.make("-", "events.jsonl", stdin=ex.log_bytes(first))
        d = rh.figures(self.page())
        want = ex.expected(self.events, self.roles)
        for key in ("connections", "disconnects", "sources", "networks", "ports", "port_rows"):
            self.assertEqual(d[key], want[key], key)
        self.assertEqual([i["kind"] for i in d["inputs"]], ["log.log", "JSON lines"])
        self.assertEqual(d["inputs"][0]["name"], "standard input")
        self.assertEqual(len(d["sensors"]), 2)
        self.assertEqual(d["sensors"][1]["name"], "far-away")
        self.assertEqual(sum(s["connections"] for s in d["sensors"]), want["connections"])
        self.assertIn('id="sensors"', self.page())

    def test_scans_beside_the_visits_counted_apart_and_unverified(self):
        def scan(when, address, ports, kinds, probes, action="scan", sources=1):
            event = {"@timestamp": when + "+08:00", "event": {"action": action},
                     "destination": {"port": ports[0]}, "observer": {"hostname": "sensor-1"},
                     "varnholt": {"scan": {"ports": ports, "kind": kinds, "probes": probes,
                                           "first": when + "+08:00", "last": when + "+08:00",
                                           "sources": sources, "verified": False}}}
            if address:
                event["source"] = {"ip": address}
            return json.dumps(event) + "\n"
        lines = [rh.event_line("2026-12-21T01:00:00", "connect", "192.0.2.5", 23),
                 scan("2026-12-21T01:00:01", "192.0.2.5", [21, 22, 23, 80], ["syn"], 8),
                 scan("2026-12-21T01:05:00", "192.0.2.5", [24, 443], ["fin", "xmas"], 2),
                 scan("2026-12-21T01:06:00", "203.0.113.9", [23], ["null"], 1),
                 scan("2026-12-21T01:07:00", None, [22, 23], ["syn"], 5000, "scan-overflow", 900),
                 rh.event_line("2026-12-21T01:08:00", "disconnect", "192.0.2.5")]
        self.write("events.jsonl", "".join(lines))
        self.make("events.jsonl")
        page = self.page()
        d = rh.figures(page)
        self.assertEqual(d["inputs"], [{"name": "events.jsonl", "kind": "JSON lines",
                                        "records": 6, "skipped_bytes": 0}])
        # The scans are no connections and no sources of visits.
        self.assertEqual((d["connections"], d["disconnects"], d["sources"], d["ports"]), (1, 1, 1, 1))
        s = d["scans"]
        self.assertFalse(s["verified"])
        self.assertEqual((s["records"], s["probes"], s["sources"], s["ports"]), (4, 5011, 2, 6))
        self.assertEqual(s["overflow"], {"records": 1, "sources": 900, "probes": 5000})
        self.assertEqual(s["kinds"], {"syn": 2, "fin": 1, "null": 1, "xmas": 1})
        self.assertEqual(s["port_rows"][0], [23, 3])
        self.assertEqual(len(s["top_sources"]), 2)  # the overflow record under no address
        top = s["top_sources"][0]
        self.assertEqual((top["address"], top["records"], top["probes"], top["ports"], top["port_count"]),
                         ("192.0.2.5", 2, 10, "21-24, 80, 443", 6))
        self.assertEqual(top["kinds"], ["syn", "fin", "xmas"])
        self.assertEqual((top["first"], top["last"]), ("2026-12-21 01:00:01", "2026-12-21 01:05:00"))
        text = " ".join(rh.visible_text(page).split())
        self.assertIn("Scans (unverified sources)", text)
        self.assertIn("Their sources are unverified : anyone can forge them", text)
        self.assertIn("feed no ban", text)

    @unittest.skipUnless(eh.exporter(), "VARNHOLT_EXPORT_BIN is not set")
    def test_an_ipv6_scan_and_noise_through_the_exporter_to_csv_and_the_page(self):
        # As the watcher writes them: the ports as ranges, an IPv6 source,
        # and the summary of the background noise under no source.
        def scan(action, ports, kinds, probes, sources, address=None, when="2026-12-21T01:00:00+08:00"):
            event = {"@timestamp": when,
                     "event": {"kind": "event", "type": ["info"], "action": action},
                     "destination": {"port": int(ports.split(",")[0].split("-")[0])},
                     "observer": {"hostname": "sensor-6"},
                     "varnholt": {"scan": {"ports": ports, "kind": kinds, "probes": probes,
                                           "first": when, "last": when, "sources": sources,
                                           "verified": False}}}
            if address:
                event["source"] = {"ip": address}
            return json.dumps(event, separators=(",", ":")) + "\n"
        lines = [scan("scan", "20-22,80,443-444", ["syn", "udp"], 18, 1, "2001:db8::2"),
                 scan("scan-noise", "22-23,445", ["syn"], 2100, 1986)]
        self.write("scans.jsonl", "".join(lines))
        code, _, err = eh.run(["--format", "csv", "--to", "scans.csv", "scans.jsonl"], self.dir)
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir, "scans.csv"), newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][:3], ["timestamp", "action", "source_ip"])
        scan_row, noise_row = rows[1], rows[2]
        self.assertEqual(scan_row[1:4], ["scan", "2001:db8::2", "20"])
        self.assertIn("20-22,80,443-444", scan_row)
        self.assertIn("syn,udp", scan_row)
        self.assertEqual(noise_row[1:4], ["scan-noise", "", "22"])
        self.assertEqual(noise_row[-1], "1986")

        self.make("scans.jsonl")
        d = rh.figures(self.page())
        s = d["scans"]
        self.assertEqual((s["records"], s["probes"], s["sources"], s["ports"]), (1, 18, 1, 6))
        self.assertEqual(s["noise"], {"records": 1, "sources": 1986, "probes": 2100})
        top = s["top_sources"][0]
        self.assertEqual((top["address"], top["ports"], top["kinds"]),
                         ("2001:db8::2", "20-22, 80, 443-444", ["syn", "udp"]))
        self.assertIn("2001:db8::2", " ".join(rh.visible_text(self.page()).split()))

    def test_period_and_an_empty_one(self):
        self.write("log.log", ex.log_bytes(self.events))
        self.make("--since", "2026-12-15", "--until", "2026-12-15")
        d = rh.figures(self.page())
        day = [e for e in self.events if e[0].day == 15]
        self.assertEqual(d["connections"] + d["disconnects"], len(day))
        self.assertEqual(d["period"], ["2026-12-15 00:00:00", "2026-12-15 23:59:59"])
        self.assertEqual(d["outside_period"], len(self.events) - len(day))
        self.make("--since", "2027-01-01T00:00")
        page = self.page()
        self.assertIn("There were no visits in this period.", page)
        self.assertNotIn("<svg", page)
        self.assertNotIn("NaN", page)
        self.write("empty.log", b"")
        self.make("-o", "empty.html", "empty.log")
        self.assertIn("There were no visits in this period.", self.page("empty.html"))

    def test_page_stays_bounded_whatever_the_input(self):
        # Every part of the page at its bound at once: records in every year
        # of the records' range (1970 to 9999), 200 sources each seen by more
        # sensors than are named (names of 64 characters to escape, and some
        # of 60 000), a source on every port, 60 inputs with long names, and
        # a long title.
        names = ["<" * 62 + "%02d" % i for i in range(31)] + ["<&>" * 20000 + str(i) for i in range(9)]
        lines = [rh.event_line("2026-12-21T01:02:03", "connect", "10.1.0.1", 23, name) for name in names]
        for k in range(1, 200):
            lines += [rh.event_line("2026-12-21T01:02:03", "connect", "10.1.%d.%d" % (k // 100, k % 100), 23, name)
                      for name in names[:31]]
        for y in range(1970, 10000):
            lines.append(rh.event_line("%04d-06-01T12:00:00" % y, "connect", "10.2.%d.%d" % (y // 256, y % 256),
                                       y % 65536, names[y % 31]))
        self.write("wide.jsonl", "".join(lines))
        one = [h.Record("connect", "198.51.100.7", p, (2026, 12, 21, 3, p // 3600 % 60, p % 60)) for p in range(65536)]
        self.write("ports.log", h.log_bytes_of(one))
        inputs = ["&" * 197 + "%03d" % i for i in range(60)]
        for name in inputs:
            self.write(name, b"")
        # A century with a record in every month: the finest bucket at its most.
        self.write("century.jsonl", "".join(
            rh.event_line("%04d-%02d-01T00:00:00" % (1970 + m // 12, m % 12 + 1), "connect",
                          "10.3.%d.%d" % (m // 256, m % 256), m + 1, names[m % 31]) for m in range(1201)))
        for page, data, bucket, buckets in (("all.html", "wide.jsonl", "decade", 803),
                                            ("century.html", "century.jsonl", "month", 1201)):
            with self.subTest(bucket=bucket):
                self.make("--top", "200", "--title", "&" * 10000, "-o", page, data, "ports.log", *inputs)
                size = os.path.getsize(os.path.join(self.dir, page))
                self.assertLess(size, 2_000_000)
                d = rh.figures(self.page(page))
                self.assertEqual(d["bucket"], bucket)
                self.assertEqual(len(d["timeline"]), buckets)
                self.assertEqual(d["ports"], 65536)
                self.assertEqual(len(d["sensors"]), 32)  # this host and 30 by name, the rest as one
                self.assertEqual(len(d["top_sources"]), 200)
                self.assertEqual(d["top_sources"][0]["port_count"], 65535)  # the count stops there
        d = rh.figures(self.page("all.html"))
        self.assertEqual(sum(r[1] for r in d["new_sources"]), d["sources"])
        self.assertEqual(sorted(d["top_sources"][1]["sensors"]), list(range(1, 32)))  # places in "sensors"
        self.assertEqual(d["sensors"][31]["name"], "(other sensors)")

    def test_exit_status_and_messages(self):
        self.write("log.log", ex.log_bytes(self.events[:10]))
        cases = [
            (["missing.log"], 2, "missing.log:"),
            (["log.log", "missing.log"], 2, "missing.log:"),
            (["--since", "2026-02-30"], 2, "--since: not a date"),
            (["--since", "2026-12-02", "--until", "2026-12-01"], 2, "is after --until"),
            (["--top", "0"], 2, "--top"),
            (["--frobnicate"], 2, "frobnicate"),
            (["-o", os.path.join("no", "such", "dir", "r.html")], 1, "r.html"),
            (["-o", "log.log"], 2, "is the input log.log itself"),
            (["-o", os.path.join(".", "log.log"), "log.log"], 2, "itself"),
        ]
        for args, status, text in cases:
            code, out, err = rh.run(args, self.dir)
            self.assertEqual(code, status, args)
            self.assertIn(text, err, args)
            self.assertEqual(err.count("\n"), 1, err)
            self.assertTrue(err.startswith("varnholt-report: "), err)
        # Standard input stands for the file it reads: redirected from the
        # log, -o that log would replace it.
        for name in ("log.log", os.path.join(".", "log.log")):
            code, out, err = rh.run(["-o", name, "-"], self.dir, stdin_path=os.path.join(self.dir, "log.log"))
            self.assertEqual((code, err), (2, "varnholt-report: -o %s is the input - (standard input) itself\n" % name))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "report.html")))
        # A failure names its file once: here the temporary file beside the
        # page, which is what could not be made.
        page = os.path.join("no", "such", "dir", "r.html")
        _, _, err = rh.run(["-o", page], self.dir)
        self.assertEqual(err.count(page), 1, err)
        self.assertIn("cannot create " + page + ".tmp: ", err)
        self.assertEqual(open(os.path.join(self.dir, "log.log"), "rb").read(), ex.log_bytes(self.events[:10]))
        code, out, err = rh.run(["--help"], self.dir)
        self.assertEqual(code, 0)
        # --help prints the manual page itself (in text mode on Windows).
        self.assertTrue(out.replace(b"\r\n", b"\n").startswith(b"NAME\n"), out[:80])
        self.assertIn(b"varnholt-report", out)
        code, out, err = rh.run(["-o", "-"], self.dir)
        self.assertEqual(code, 0, err)
        self.assertEqual(rh.figures(out)["connections"], sum(e[1] == "connect" for e in self.events[:10]))

    @h.posix_only("a FIFO stands here for any -o that is no regular file (/dev/null, a device)")
    def test_output_that_is_no_regular_file_is_written_to_not_replaced(self):
        self.write("log.log", ex.log_bytes(self.events[:10]))
        fifo = os.path.join(self.dir, "page.fifo")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
        reader.start()
        try:
            _, err = self.make("-o", fifo)
            self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO was replaced by a file")
            reader.join(rh.TIMEOUT)
        finally:
            if reader.is_alive() and stat.S_ISFIFO(os.lstat(fifo).st_mode):
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets the reader go
            reader.join(rh.TIMEOUT)
        self.assertEqual(rh.figures(got[0])["connections"], sum(e[1] == "connect" for e in self.events[:10]))
        self.assertFalse(os.path.exists(fifo + ".tmp"))
        code, _, err = rh.run(["-o", self.dir], self.dir)  # a directory
        self.assertEqual(code, 1, err)
        self.assertTrue(os.path.isdir(self.dir))

    @unittest.skipUnless(os.environ.get("VARNHOLT_REPORT_LINUX_BIN") and h.RUNNER,
                         "only under Wine, with the Linux build to compare")
    def test_windows_figures_match_linux(self):
        self.write("log.log", ex.log_bytes(self.events))
        self.make("-o", "windows.html")
        code, _, err = rh.run(["-o", "linux.html"], self.dir, command=[os.environ["VARNHOLT_REPORT_LINUX_BIN"]])
        self.assertEqual(code, 0, err)
        windows, linux = rh.figures(self.page("windows.html")), rh.figures(self.page("linux.html"))
        for d in (windows, linux):  # the sensor is the host's name, which Wine may spell otherwise
            for s in d["sensors"]:
                s.pop("name")
            for s in d["top_sources"]:
                s.pop("sensors")
        self.assertEqual(windows, linux)


if __name__ == "__main__":
    unittest.main()
