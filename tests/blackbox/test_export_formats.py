"""varnholt-export in a plain run: the three formats and their values, bad
input, the cursor file, and the exit statuses."""

import csv
import gzip
import io
import json
import os
import re
import shutil
import tempfile
import unittest

import export_harness as x
import harness as h

LOCALHOST = "127.0.0.1"
# A zone with summer time, so that the offset in force at each moment shows.
DST_ZONE = "America/New_York"
# One without, which Wine maps as well.
FIXED_ZONE = "Asia/Shanghai"


class ExportDir(unittest.TestCase):
    """A fresh directory for each test; the exporter runs in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-export-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_log(self, records, extra=b"", name="log.log"):
        data, offsets = x.log_with_offsets(records)
        with open(self.path(name), "wb") as f:
            f.write(data + extra)
        return offsets

    def run_ok(self, args, tz=FIXED_ZONE):
        code, out, err = x.run(args, self.dir, tz=tz)
        self.assertEqual(code, 0, err)
        return out, err


class Formats(ExportDir):
    def test_json_lines_of_the_real_decoy_carry_the_ecs_values(self):
        if not x.jq_available():
            self.skipTest("jq is not installed")
        port = h.free_port()
        with h.Decoy([port]) as d:
            h.refuse(port)
            h.welcome(port, close_first=True)
            d.wait_records("disconnect", 1)
            log = d.log_bytes()
            records = h.parse_log(log)
            code, out, err = x.run(["--sensor", "sensor \"one\"", "--to", "events.jsonl"], d.dir,
                                   tz=FIXED_ZONE)
            self.assertEqual(code, 0, err)
            self.assertEqual(err, "")
            self.assertEqual(out, b"")
            events_path = d.path("events.jsonl")
            values = x.jq('[.["@timestamp"], .event.kind, .event.category, .event.type, '
                          '.event.action, .event.dataset, .source.ip, .destination.port, '
                          '.observer.hostname, .observer.type, .observer.product, '
                          '.observer.version, .log.file.path, .log.offset, .message, '
                          '(.destination | type)]', events_path)
        tz = x.zone(FIXED_ZONE)
        offsets = x.log_with_offsets(records)[1]
        self.assertEqual([r.kind for r in records], ["connect", "connect", "disconnect"])
        self.assertEqual(len(values), 3)
        for r, offset, v in zip(records, offsets, values):
            connect = r.kind == "connect"
            with self.subTest(offset=offset):
                if tz is not None:
                    self.assertEqual(v[0], x.rfc3339(r.stamp, tz))
                self.assertEqual(v[1:6], ["event", ["network", "intrusion_detection"],
                                          ["connection", "start" if connect else "end"],
                                          r.kind, "varnholt.connection"])
                self.assertEqual(v[6], LOCALHOST)
                self.assertEqual(v[7], port if connect else None)
                self.assertEqual(v[15], "object" if connect else "null")
                self.assertEqual(v[8:12], ["sensor \"one\"", "honeypot", "Varnholt", "1.0"])
                self.assertEqual(v[12:14], ["log.log", offset])
                self.assertEqual(v[14], x.message_of(r))
                # The message is the record's own bytes, converted.
                raw = log[offset:offset + len(x.record_bytes(r))]
                self.assertEqual(v[14], raw.decode("gbk").strip("\r\n"))

    def test_timestamps_carry_the_offset_in_force_then(self):
        tz = x.zone(DST_ZONE)
        if tz is None or h.WINDOWS:
            self.skipTest("needs the zone database and a POSIX TZ")
        winter = h.Record("connect", "10.0.0.1", 80, (2026, 1, 15, 12, 0, 0))
        summer = h.Record("disconnect", "10.0.0.1", None, (2026, 7, 15, 12, 0, 0))
        self.write_log([winter, summer])
        out, _ = self.run_ok(["--format", "cef"], tz=DST_ZONE)
        lines = out.decode().splitlines()
        self.assertIn("rt=%d " % x.epoch_ms(winter.stamp, tz), lines[0])
        self.assertIn("rt=%d " % x.epoch_ms(summer.stamp, tz), lines[1])
        out, _ = self.run_ok([], tz=DST_ZONE)
        stamps = [e["@timestamp"] for e in map(json.loads, out.decode().splitlines())]
        self.assertEqual(stamps, ["2026-01-15T12:00:00-05:00", "2026-07-15T12:00:00-04:00"])

    def test_csv_parses_with_one_header_and_the_same_values(self):
        records = x.sample_records(6)
        offsets = self.write_log(records)
        tz = x.zone(FIXED_ZONE)
        for run in range(2):  # the second run appends rows, no second header
            self.run_ok(["--format", "csv", "--sensor", "a,b", "--to", "events.csv"])
        with open(self.path("events.csv"), newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\r\n"))
        rows = list(csv.reader(io.StringIO(text)))
        # Five more columns for scan records, which this LOG holds none of:
        # every row has them, empty.
        self.assertEqual(rows[0], ["timestamp", "action", "source_ip", "destination_port",
                                   "sensor", "offset", "ports", "kinds", "probes", "last",
                                   "sources"])
        self.assertEqual(len(rows), 1 + 2 * len(records))
        for row, r, offset in zip(rows[1:], records * 2, offsets * 2):
            stamp = x.rfc3339(r.stamp, tz) if tz else row[0]
            self.assertEqual(row, [stamp, r.kind, r.addr, str(r.port) if r.port is not None else "",
                                   "a,b", str(offset), "", "", "", "", ""])
        # On standard output every run starts with the header.
        out, _ = self.run_ok(["--format", "csv"])
        self.assertTrue(out.startswith(b"timestamp,action,"))

    def test_cef_has_one_line_per_event(self):
        records = x.sample_records(4)
        offsets = self.write_log(records)
        out, _ = self.run_ok(["--format", "cef", "--sensor", "s=1|x"])
        lines = out.decode().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        self.assertEqual(len(lines), len(records))
        tz = x.zone(FIXED_ZONE)
        for line, r, offset in zip(lines, records, offsets):
            if r.kind == "connect":
                head = "CEF:0|Varnholt|Varnholt|1.0|connect|Connection to a decoy port|5|"
                ext = "src=%s dpt=%d dvchost=s\\=1|x" % (r.addr, r.port)
            else:
                head = "CEF:0|Varnholt|Varnholt|1.0|disconnect|Visitor disconnected|3|"
                ext = "src=%s dvchost=s\\=1|x" % r.addr
            self.assertTrue(line.startswith(head + "rt="), line)
            self.assertIn(" " + ext + " ", line)
            self.assertTrue(line.endswith("cn1=%d cn1Label=log.offset" % offset), line)
            if tz is not None:
                self.assertIn("rt=%d " % x.epoch_ms(r.stamp, tz), line)


class BadInput(ExportDir):
    def test_junk_is_skipped_and_reported_and_a_cut_record_waits(self):
        good = x.sample_records(4)
        junk = [
            b"GARBAGE\x00\xff",
            x.record_bytes(h.Record("connect", "1.2.3.4", 80, (2026, 13, 1, 1, 1, 1))),
            x.record_bytes(h.Record("connect", "1.2.3.4", 99999, (2026, 1, 1, 1, 1, 1))),
            x.record_bytes(h.Record("disconnect", "999.1.1.1", None, (2026, 1, 1, 1, 1, 1))),
        ]
        data = b""
        expect_offsets = []
        junk_offsets = []
        for r, j in zip(good, junk):
            expect_offsets.append(len(data))
            data += x.record_bytes(r)
            junk_offsets.append((len(data), len(j)))
            data += j
        cut = x.record_bytes(good[0])[:30]
        with open(self.path("log.log"), "wb") as f:
            f.write(data + cut)
        out, err = self.run_ok(["--state", "export.state"])
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["log"]["offset"] for e in events], expect_offsets)
        for offset, length in junk_offsets:
            self.assertIn("%d bytes at offset %d form no record; skipped" % (length, offset), err)
        self.assertIn("30 bytes at offset %d begin a record that the file cuts off; skipped"
                      % len(data), err)
        # The cut record is not passed: once it is whole, the next run takes it.
        x.append(self.path("log.log"), x.record_bytes(good[0])[30:])
        out, err = self.run_ok(["--state", "export.state"])
        events = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual([e["log"]["offset"] for e in events], [len(data)])
        self.assertEqual(err, "")

    def test_many_stretches_are_counted_after_the_first_ten(self):
        record = x.record_bytes(x.sample_records(1)[0])
        self.write_log([], extra=(b"junk" + record) * 25 + b"\x00" * 100000)
        out, err = self.run_ok([])
        self.assertEqual(len(out.splitlines()), 25)
        self.assertEqual(err.count("form no record; skipped"), 10)
        self.assertIn("26 stretches (100100 bytes) that form no record were skipped in all", err)


class Cursor(ExportDir):
    def test_a_second_run_goes_on_where_the_first_stopped(self):
        first = x.sample_records(5)
        offsets = self.write_log(first)
        out, _ = self.run_ok(["--state", "export.state", "--to", "events.jsonl"])
        self.assertEqual(len(x.json_lines(self.path("events.jsonl"))), 5)
        more = x.sample_records(3, start=(2026, 2, 1, 0, 0, 0))
        base = os.path.getsize(self.path("log.log"))
        data, more_offsets = x.log_with_offsets(more)
        x.append(self.path("log.log"), data)
        self.run_ok(["--state", "export.state", "--to", "events.jsonl"])
        events = x.json_lines(self.path("events.jsonl"))
        self.assertEqual([e["log"]["offset"] for e in events],
                         offsets + [base + o for o in more_offsets])
        # Nothing new: nothing written.
        self.run_ok(["--state", "export.state", "--to", "events.jsonl"])
        self.assertEqual(len(x.json_lines(self.path("events.jsonl"))), 8)

    def test_another_file_or_a_shorter_one_is_read_from_its_beginning(self):
        self.write_log(x.sample_records(6))
        self.run_ok(["--state", "export.state"])

        def replace():  # a new file under the name (rotated while stopped)
            self.write_log(x.sample_records(2), name="new.log")
            os.replace(self.path("new.log"), self.path("log.log"))

        def truncate():  # the same file, cut shorter
            with open(self.path("log.log"), "r+b") as f:
                f.truncate(len(x.record_bytes(x.sample_records(1)[0])))

        cases = [("replaced", replace, "is not the file"),
                 ("truncated", truncate, "shorter than the cursor")]
        for name, change, says in cases:
            with self.subTest(name):
                self.run_ok(["--state", "export.state"])
                change()
                out, err = self.run_ok(["--state", "export.state"])
                self.assertIn(says, err)
                events = out.decode().splitlines()
                self.assertGreater(len(events), 0)
                self.assertEqual(json.loads(events[0])["log"]["offset"], 0)

    def test_a_file_rotated_while_stopped_is_finished_first(self):
        first, first_offsets = x.log_with_offsets(x.sample_records(3))
        with open(self.path("log.log"), "wb") as f:
            f.write(first)
        self.run_ok(["--state", "export.state", "--to", "events.jsonl"])
        # More records, then a rotation, while no exporter runs.
        rest, rest_offsets = x.log_with_offsets(x.sample_records(2, start=(2026, 2, 1, 0, 0, 0)))
        x.append(self.path("log.log"), rest)
        os.rename(self.path("log.log"), self.path("log.log.1"))
        new = x.sample_records(2, start=(2026, 3, 1, 0, 0, 0))
        new_offsets = self.write_log(new)
        _, err = self.run_ok(["--state", "export.state", "--to", "events.jsonl"])
        self.assertIn("rotated while stopped: first the rest of", err)
        self.assertIn("log.log.1", err)
        events = x.json_lines(self.path("events.jsonl"))
        self.assertEqual([e["log"]["offset"] for e in events],
                         first_offsets + [len(first) + o for o in rest_offsets] + new_offsets)
        self.assertEqual(events[-1]["message"], x.message_of(new[1]))

    def test_a_damaged_state_file_stops_the_run(self):
        self.write_log(x.sample_records(2))
        with open(self.path("export.state"), "w") as f:
            f.write("{not json")
        code, out, err = x.run(["--state", "export.state"], self.dir)
        self.assertEqual(code, 2)
        self.assertEqual(out, b"")
        self.assertIn("export.state is not usable", err)
        self.assertEqual(len(err.splitlines()), 1)


class StandardInput(ExportDir):
    def test_a_rotated_log_piped_from_zcat_gives_the_events_of_the_file(self):
        records = x.sample_records(40)
        self.write_log(records, extra=b"junk at the end\r\n")
        with open(self.path("log.log"), "rb") as f:
            packed = gzip.compress(f.read())
        from_file, _ = self.run_ok(["--format", "csv", "log.log"])
        code, from_pipe, err = x.run(["--format", "csv", "-"], self.dir, tz=FIXED_ZONE,
                                     stdin_bytes=gzip.decompress(packed))
        self.assertEqual(code, 0, err)
        self.assertIn("form no record", err)
        self.assertEqual(from_pipe, from_file)
        self.assertEqual(len(from_pipe.splitlines()), 1 + len(records))

    def test_standard_input_redirected_from_the_output_is_refused(self):
        # Standard input stands for the file it reads: --to that file would
        # append the events to the log being read, and read them back.
        self.write_log(x.sample_records(5))
        log = x.read_bytes(self.path("log.log"))
        for to in ("log.log", os.path.join(".", "log.log")):
            code, out, err = x.run(["--to", to, "-"], self.dir, stdin_path=self.path("log.log"))
            self.assertEqual(code, 2, err)
            self.assertEqual(err.strip(), "varnholt-export: --to %s is LOG itself" % to)
            self.assertEqual(x.read_bytes(self.path("log.log")), log)
        code, _, err = x.run(["--to", "events.jsonl", "-"], self.dir, stdin_path=self.path("log.log"))
        self.assertEqual(code, 0, err)
        self.assertEqual(len(x.json_lines(self.path("events.jsonl"))), 5)


class ExitStatus(ExportDir):
    def test_usage_errors_give_status_2_and_one_line(self):
        self.write_log(x.sample_records(1))
        cases = [
            (["--format", "xml"], "--format"),
            (["--bogus"], "--bogus"),
            (["a.log", "b.log"], "b.log"),
            (["--to", "http://collector:80"], "unknown scheme"),
            (["--to", "udp://no-port"], "udp://no-port"),
            (["--sensor", ""], "--sensor"),
            (["missing.log"], "cannot read missing.log"),
            (["--to", "log.log"], "LOG itself"),
            (["--state", "log.log"], "LOG itself"),
            (["--follow", "-"], "standard input"),
            (["--state", "export.state", "-"], "standard input"),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                code, out, err = x.run(args, self.dir)
                self.assertEqual(code, 2, err)
                self.assertEqual(out, b"")
                self.assertEqual(len(err.strip().splitlines()), 1, err)
                self.assertIn(names, err)

    def test_help_is_the_manual_page(self):
        # The page is the one source of --help: every section and every
        # option it lists shows, in its order, whichever flag asks.
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                            "varnholt-export.1")
        with open(page, encoding="ascii") as f:
            roff = f.read()
        sections = re.findall(r"^\.SH (.+)$", roff, re.M)
        self.assertIn("EXIT STATUS", sections)
        # The tag of each entry (".TP" and the line after it) that names an option.
        options = [o.replace("\\-", "-")
                   for o in re.findall(r"^\.TP\n\.B[IR]? (\\-\\-[a-z\\-]+)", roff, re.M)]
        self.assertIn("--state", options)
        texts = []
        for flag in ("--help", "-h"):
            code, out, err = x.run([flag], self.dir)
            self.assertEqual(code, 0, flag)
            self.assertFalse(err, flag)
            texts.append(out.decode("ascii").replace("\r\n", "\n"))
        self.assertEqual(texts[0], texts[1])
        lines = texts[0].splitlines()
        self.assertEqual(lines[0], "NAME")
        self.assertEqual([l for l in lines if l and not l[0].isspace()], sections)
        for option in options:
            self.assertIn("       " + option, texts[0])

    def test_a_destination_that_cannot_be_written_gives_status_1(self):
        self.write_log(x.sample_records(2))
        os.mkdir(self.path("a-directory"))
        code, out, err = x.run(["--to", "a-directory", "--state", "export.state"], self.dir)
        self.assertEqual(code, 1, err)
        self.assertIn("a-directory", err)
        self.assertFalse(os.path.exists(self.path("export.state")))

    @h.posix_only("/dev/full")
    def test_a_full_disk_gives_status_1_and_keeps_the_cursor_back(self):
        self.write_log(x.sample_records(3))
        code, out, err = x.run(["--to", "/dev/full", "--state", "export.state"], self.dir)
        self.assertEqual(code, 1, err)
        self.assertIn("/dev/full", err)
        # Nothing was delivered, so a later run delivers everything.
        out, _ = self.run_ok(["--state", "export.state"])
        self.assertEqual(len(out.splitlines()), 3)


if __name__ == "__main__":
    unittest.main()
