#!/usr/bin/env python3
"""Makes the README's picture of the report page again: a week of visits
from the tests' example log (tests/blackbox/report_example.py), turned
into a page by BUILD_DIR/varnholt-report and photographed by headless
Chromium (Debian's chromium) from disk with no network.

    python3 tools/report-screenshot.py [BUILD_DIR] [OUT]   (defaults: build, docs/report.png)
"""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import chromium_page  # noqa: E402
import report_example  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "report.png"))
    reason = chromium_page.available()
    if reason:
        sys.exit(reason + ": apt-get install chromium")
    with tempfile.TemporaryDirectory(prefix="varnholt-screenshot-") as d:
        events, _ = report_example.visits()
        with open(os.path.join(d, "log.log"), "wb") as f:
            f.write(report_example.log_bytes(events))
        subprocess.run([os.path.join(build, "varnholt-report"), "--title", "Varnholt report: one week",
                        "-o", "report.html", "log.log"], cwd=d, check=True)
        with chromium_page.Browser(width=1100, height=1500) as b:
            url = "file://" + os.path.join(d, "report.html")
            problems = chromium_page.problems(b.open(url), url)
            if problems:
                sys.exit("the page did not open cleanly: %s" % problems)
            b.screenshot(out, full_page=False)
    print(out)


if __name__ == "__main__":
    main()
