"""The exporter's JSON lines read back by the report: the page made from
the exporter's own output of a log.log holds the same figures as the page
made from the log itself, so that a field the writer renames or drops
fails here rather than at a fleet's collector."""

import os
import shutil
import tempfile
import unittest

import export_harness as xh
import report_example as ex
import report_harness as rh

# Everything but the list of inputs, whose kinds differ. The exporter names
# the sensor by this machine's host name, as the report names a log.log's.
SAME = ("connections", "disconnects", "sources", "networks", "ports", "port_rows",
        "busiest_hour", "period", "behaviour", "top_sources", "timeline", "heat", "new_sources",
        "sensors")


@unittest.skipUnless(rh.report() and xh.exporter(), "VARNHOLT_REPORT_BIN or VARNHOLT_EXPORT_BIN is not set")
class RoundTripTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-round-trip-")
        self.events, _ = ex.visits()
        with open(os.path.join(self.dir, "log.log"), "wb") as f:
            f.write(ex.log_bytes(self.events))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def figures_of(self, name):
        code, _, err = rh.run(["-o", name + ".html", name], self.dir)
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.dir, name + ".html"), encoding="utf-8") as f:
            return rh.figures(f.read())

    def test_the_report_of_the_exported_lines_equals_the_report_of_the_log(self):
        code, _, err = xh.run(["--format", "jsonl", "--to", "events.jsonl", "log.log"], self.dir)
        self.assertEqual(code, 0, err)
        from_log = self.figures_of("log.log")
        from_json = self.figures_of("events.jsonl")
        self.assertGreater(from_log["connections"], 0)
        for key in SAME:
            self.assertEqual(from_json[key], from_log[key], key)
        self.assertEqual(from_json["inputs"][0]["skipped_bytes"], 0)


if __name__ == "__main__":
    unittest.main()
