"""Helpers for the report's black-box tests: runs varnholt-report in a
directory of its own and reads the figures that its page embeds.

Environment (besides harness.py's):
  VARNHOLT_REPORT_BIN        the report (varnholt-report, or the .exe under Wine)
  VARNHOLT_REPORT_LINUX_BIN  under Wine: the Linux build, whose figures the
                             Windows program's must match
  VARNHOLT_ARTIFACTS         where a test keeps what it made (a screenshot)
"""

import html
import json
import os
import re
import subprocess
import tempfile

import harness as h

TIMEOUT = 180.0 if h.RUNNER else 60.0


def report():
    path = os.environ.get("VARNHOLT_REPORT_BIN")
    return h.RUNNER + [path] if path else None


def run(args, cwd, stdin=b"", command=None, timeout=TIMEOUT, stdin_path=None):
    """Runs the report to its end; returns (exit code, stdout bytes, stderr
    text). Through files: under Wine, helper processes would hold a pipe.
    stdin_path, when given, is the file on standard input, as with <."""
    env = dict(os.environ)
    if h.RUNNER:
        env.setdefault("WINEDEBUG", "-all")
    command = (command or report()) + list(args)
    with tempfile.TemporaryFile() as i, tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        i.write(stdin)
        i.seek(0)
        given = i
        if stdin_path:
            command, given = h.redirected_stdin(command, stdin_path)
        try:
            proc = subprocess.Popen(command, cwd=cwd, stdin=given, stdout=out, stderr=err, env=env)
        finally:
            if given is not i and hasattr(given, "close"):
                given.close()
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("report still running after %.0f s: %s" % (timeout, args))
        out.seek(0)
        err.seek(0)
        # Standard error is text: a Windows program ends its lines with CR LF.
        return code, out.read(), err.read().decode("utf-8", "replace").replace("\r\n", "\n")


_DATA = re.compile(r'<script type="application/json" id="report-data">(.*?)</script>', re.S)


def figures(page):
    """The figures embedded in a page (text or bytes)."""
    if isinstance(page, bytes):
        page = page.decode("utf-8")
    m = _DATA.search(page)
    assert m, "the page embeds no figures"
    return json.loads(m.group(1))


def visible_text(page):
    """The page's text without tags, with character references resolved."""
    body = _DATA.sub("", page)
    return html.unescape(re.sub(r"<[^>]*>", " ", body))


def event_line(when, action, address, port=None, sensor="sensor-1"):
    """One JSON line as varnholt-export writes it (the fields the report reads)."""
    event = {"@timestamp": when + "+08:00", "event": {"action": action}, "source": {"ip": address},
             "observer": {"hostname": sensor}}
    if port is not None:
        event["destination"] = {"port": port}
    return json.dumps(event) + "\n"
