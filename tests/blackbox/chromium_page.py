"""Opens a page from disk in Debian's headless Chromium, driven over the
DevTools protocol on a pipe (--remote-debugging-pipe: commands on fd 3,
answers on fd 4, each message ended by a NUL byte), with Python's standard
library only.

Chromium runs with a fresh profile and, where this process may make one, in
a network namespace of its own with no interface up but loopback, so the
page has no network at all; every request the page makes is recorded.

    with Browser() as b:
        seen = b.open("file:///tmp/report.html")
        b.evaluate("document.title")
        b.screenshot("/tmp/page.png")
"""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = os.environ.get("VARNHOLT_CHROMIUM", "chromium")
TIMEOUT = 60.0


def available():
    """None when Chromium can run here, else the reason why not."""
    if shutil.which(CHROMIUM) is None:
        return "Debian's chromium is not installed"
    return None


def _isolation():
    """A prefix that runs Chromium without a network: unshare -n as root,
    unshare -rn (a user namespace) otherwise; none where neither works."""
    for prefix in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if shutil.which(prefix[0]) and subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                                                      stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return []


class Browser:
    def __init__(self, width=1200, height=900):
        self.width, self.height = width, height
        self.proc = None
        self.profile = None
        self.next_id = 0
        self.events = []
        self.buffer = b""
        self.isolated = False

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="varnholt-chromium-")
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-extensions",
                 "--disable-default-apps", "--no-default-browser-check", "--mute-audio",
                 "--user-data-dir=" + self.profile, "--remote-debugging-pipe",
                 # Anything that still tried to reach out finds no proxy and no names.
                 "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
                 "--window-size=%d,%d" % (self.width, self.height)]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        prefix = _isolation()
        self.isolated = bool(prefix)

        def wire():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.proc = subprocess.Popen(prefix + [CHROMIUM] + flags + ["about:blank"], pass_fds=(3, 4),
                                     preexec_fn=wire, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True)
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            try:
                self.call("Browser.close", timeout=5)
            except Exception:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for fd in (self.to_chrome, self.from_chrome):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer within %.0f s" % TIMEOUT)
            ready, _, _ = select.select([self.from_chrome], [], [], left)
            if ready:
                chunk = os.read(self.from_chrome, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium closed its pipe (exit %s)" % self.proc.poll())
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=False, timeout=TIMEOUT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_chrome, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == method for e in self.events):
            self.events.append(self._read_message(deadline))

    def open(self, url):
        """Loads url and waits for its load event; returns the events seen."""
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_for("Page.loadEventFired")
        # A moment for late console messages and requests to arrive.
        self.call("Runtime.evaluate", {"expression": "1"}, session=True)
        return list(self.events)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("evaluate %r: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path, full_page=True):
        """Saves a PNG of the page (all of it, when full_page)."""
        params = {"format": "png"}
        if full_page:
            size = self.evaluate("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            params["clip"] = {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", params, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def problems(events, page_url):
    """The console errors, exceptions, dialogs and requests (other than the
    page itself) among events, as lines of text."""
    found = []
    for e in events:
        m, p = e.get("method"), e.get("params", {})
        if m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
            found.append("console %s: %s" % (p["type"], [a.get("value", a.get("description")) for a in p.get("args", [])]))
        elif m == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
            found.append("log %s: %s" % (p["entry"]["level"], p["entry"].get("text")))
        elif m == "Runtime.exceptionThrown":
            found.append("exception: %s" % p["exceptionDetails"].get("text"))
        elif m == "Page.javascriptDialogOpening":
            found.append("dialog: %s" % p.get("message"))
        elif m == "Network.requestWillBeSent" and p["request"]["url"] != page_url:
            found.append("request: %s" % p["request"]["url"])
    return found
