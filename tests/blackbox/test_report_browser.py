"""The report's page in a real browser: Debian's Chromium, headless, opens
it from disk with no network. No console error, no request, every chart
drawn; a screenshot is kept under VARNHOLT_ARTIFACTS."""

import json
import os
import shutil
import tempfile
import unittest

import chromium_page as cp
import harness as h
import report_example as ex
import report_harness as rh

CHART_SECTIONS = ["timeline", "heatmap", "ports", "sources", "behaviour", "new-sources", "sensors"]


@unittest.skipUnless(rh.report(), "VARNHOLT_REPORT_BIN is not set")
@unittest.skipIf(h.RUNNER, "the page is the same on every system: the browser test runs on Linux")
@unittest.skipIf(cp.available(), cp.available() or "")
class ReportInBrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-report-browser-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def open(self, browser, name):
        url = "file://" + os.path.join(self.dir, name)
        return url, cp.problems(browser.open(url), url)

    def test_page_opens_from_disk_quietly_with_every_chart_drawn(self):
        events, _ = ex.visits()
        half = len(events) // 2
        with open(os.path.join(self.dir, "log.log"), "wb") as f:
            f.write(ex.log_bytes(events[:half]))
        with open(os.path.join(self.dir, "other.jsonl"), "w") as f:
            for t, kind, a, port in events[half:]:
                f.write(rh.event_line(t.strftime("%Y-%m-%dT%H:%M:%S"), kind, a, port, "<script>alert(1)</script>"))
        for args in (["-o", "full.html", "log.log", "other.jsonl"], ["-o", "empty.html", "--since", "2030-01-01"]):
            code, _, err = rh.run(args, self.dir)
            self.assertEqual(code, 0, err)

        with cp.Browser() as b:
            url, problems = self.open(b, "full.html")
            self.assertEqual(problems, [])
            if not b.isolated:
                print("(no network namespace could be made: the page ran with proxy and name lookups blocked)")
            charts = b.evaluate("""Array.from(document.querySelectorAll('svg.chart')).map(s => {
                const r = s.getBoundingClientRect();
                const shapes = Array.from(s.querySelectorAll('rect, polyline')).filter(e => {
                  const b = e.getBoundingClientRect(); return b.width > 0 && b.height > 0; });
                return {section: s.closest('section').id, width: r.width, height: r.height, shapes: shapes.length};
              })""")
            self.assertEqual(sorted({c["section"] for c in charts}), sorted(CHART_SECTIONS))
            self.assertEqual(len(charts), len(CHART_SECTIONS) + 1)  # sources and their networks
            for c in charts:
                self.assertGreater(c["width"], 300, c)
                self.assertGreater(c["height"], 20, c)
                self.assertGreater(c["shapes"], 0, c)
            # Every chart's numbers are in a table beside it.
            self.assertEqual(b.evaluate("Array.from(document.querySelectorAll('figure')).filter("
                                        "f => f.querySelector('svg.chart') && !f.querySelector('table')).length"), 0)
            self.assertIn("<script>alert(1)</script>", b.evaluate("document.body.innerText"))
            artifacts = os.environ.get("VARNHOLT_ARTIFACTS") or self.dir
            os.makedirs(artifacts, exist_ok=True)
            shot = os.path.join(artifacts, "report-page.png")
            b.screenshot(shot)
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(os.path.getsize(shot), 20000)

            url, problems = self.open(b, "empty.html")
            self.assertEqual(problems, [])
            self.assertIn("There were no visits in this period.", b.evaluate("document.body.innerText"))
            self.assertEqual(b.evaluate("document.querySelectorAll('svg').length"), 0)

    def test_a_name_with_a_bidirectional_override_reorders_no_other_name(self):
        # U+202E (right-to-left override) left open in one sensor's name
        # would show every later name of the same line right to left.
        names = ["evil\u202eone", "alpha", "bravo", "charlie"]
        with open(os.path.join(self.dir, "fleet.jsonl"), "w", encoding="utf-8") as f:
            for i, name in enumerate(names):
                f.write(rh.event_line("2026-12-21T01:02:%02d" % i, "connect", "192.0.2.1", 23, name))
        code, _, err = rh.run(["-o", "fleet.html", "fleet.jsonl"], self.dir)
        self.assertEqual(code, 0, err)
        # The left edge of each name, in the order the line gives them.
        where = """(function(root, names) {
            const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
            const found = {};
            for (let n = walk.nextNode(); n; n = walk.nextNode()) {
              for (const name of names) {
                const at = n.data.indexOf(name);
                if (at < 0 || name in found) continue;
                const r = document.createRange();
                r.setStart(n, at); r.setEnd(n, at + name.length);
                found[name] = r.getBoundingClientRect().left;
              }
            }
            return names.map(name => found[name]);
          })(%s, %s)"""
        header = "Array.from(document.querySelectorAll('dl.meta dt')).find(d => d.textContent == 'Sensors').nextElementSibling"
        source = "document.querySelector('#sources tbody tr td:nth-child(7)')"
        with cp.Browser() as b:
            _, problems = self.open(b, "fleet.html")
            self.assertEqual(problems, [])
            for root, shown in ((header, names), (source, names[:3])):
                lefts = b.evaluate(where % (root, json.dumps(shown)))
                self.assertNotIn(None, lefts, root)
                self.assertEqual(lefts, sorted(lefts), (root, lefts))


if __name__ == "__main__":
    unittest.main()
