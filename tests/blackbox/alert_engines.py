"""Real engines for the alert tests, each started here as a process of our
own on loopback, with its own data directory and free ports: Alertmanager
(Debian prometheus-alertmanager), Prometheus, an SMTP sink (Debian
python3-aiosmtpd, writing a maildir) and a webhook receiver (a small HTTP
server in this process). Everything is ended by its id."""

import email
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import harness as h

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")


def _tool(*names):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
        for d in ("/usr/bin", "/usr/sbin"):
            if os.path.exists(os.path.join(d, name)):
                return os.path.join(d, name)
    return None


ALERTMANAGER = _tool("prometheus-alertmanager", "alertmanager")
AMTOOL = _tool("amtool")
PROMETHEUS = _tool("prometheus")
PROMTOOL = _tool("promtool")


def _python_with_aiosmtpd():
    """An interpreter that has aiosmtpd: this one, or Debian's own (the
    package installs into the system interpreter only)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import aiosmtpd"], capture_output=True).returncode == 0:
            return python
    return None


SMTP_PYTHON = _python_with_aiosmtpd()


def skip_reason(*needs):
    """A one-line reason when an engine is missing, else None."""
    table = {"alertmanager": (ALERTMANAGER and AMTOOL, "prometheus-alertmanager is not installed"),
             "prometheus": (PROMETHEUS and PROMTOOL, "prometheus is not installed"),
             "smtp": (SMTP_PYTHON, "python3-aiosmtpd is not installed")}
    for need in needs:
        present, reason = table[need]
        if not present:
            return reason
    return None


def http_get(url, timeout=10.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def _wait_http_ok(url, proc, what, timeout=60.0):
    def ok():
        if proc.poll() is not None:
            raise AssertionError("%s ended at start (code %s)" % (what, proc.returncode))
        try:
            return http_get(url, timeout=2.0)[0] == 200
        except (OSError, urllib.error.URLError):
            return False
    h.wait_until(ok, timeout, what + " ready")


class _Process:
    """A background engine with its output in a file of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-engine-")
        self.proc = None

    def _start(self, args):
        self.log_path = os.path.join(self.dir, "output.log")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def shipped_alertmanager_config(webhook_url, smtp_port, group_wait="2s", group_interval="2s",
                                repeat_interval="12h"):
    """The shipped alertmanager.yml as the tests run it: the receivers on
    our loopback sinks and shorter waits, everything else as shipped."""
    with open(os.path.join(EXAMPLES, "alertmanager.yml")) as f:
        text = f.read()
    replacements = [("'localhost:25'", "'127.0.0.1:%d'" % smtp_port),
                    ("'http://127.0.0.1:5001/varnholt'", "'%s'" % webhook_url),
                    ("group_wait: 10s", "group_wait: " + group_wait),
                    ("group_interval: 1m", "group_interval: " + group_interval),
                    ("repeat_interval: 12h", "repeat_interval: " + repeat_interval)]
    for old, new in replacements:
        if old not in text:
            raise AssertionError("the shipped alertmanager.yml no longer has %s" % old)
        text = text.replace(old, new)
    return text


class Alertmanager(_Process):
    """prometheus-alertmanager on 127.0.0.1 with its template beside the
    configuration. cluster: None for no cluster, else (own port, [peer
    ports])."""

    def __init__(self, config_text, cluster=None, peer_timeout="3s"):
        super().__init__()
        self.port = h.free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.cluster = cluster
        self.peer_timeout = peer_timeout
        with open(os.path.join(self.dir, "alertmanager.yml"), "w") as f:
            f.write(config_text)
        shutil.copy(os.path.join(EXAMPLES, "varnholt.tmpl"), self.dir)

    def start(self):
        args = [ALERTMANAGER, "--config.file=alertmanager.yml", "--storage.path=data",
                "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"]
        if self.cluster is None:
            args.append("--cluster.listen-address=")
        else:
            own, peers = self.cluster
            args += ["--cluster.listen-address=127.0.0.1:%d" % own,
                     "--cluster.advertise-address=127.0.0.1:%d" % own,
                     "--cluster.peer-timeout=" + self.peer_timeout,
                     "--cluster.gossip-interval=100ms", "--cluster.pushpull-interval=2s"]
            args += ["--cluster.peer=127.0.0.1:%d" % p for p in peers]
        self._start(args)
        _wait_http_ok(self.url + "/-/ready", self.proc, "Alertmanager")
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def alerts(self, active=None):
        query = "" if active is None else "?active=%s" % ("true" if active else "false")
        return json.loads(http_get(self.url + "/api/v2/alerts" + query)[1])

    def received(self, status):
        """alertmanager_alerts_received_total for that status."""
        text = http_get(self.url + "/metrics")[1].decode()
        total = 0.0
        for line in text.splitlines():
            if line.startswith("alertmanager_alerts_received_total{") and \
                    'status="%s"' % status in line:
                total += float(line.rsplit(" ", 1)[1])
        return int(total)

    def amtool(self, *args):
        result = subprocess.run([AMTOOL, "--alertmanager.url=" + self.url] + list(args),
                                capture_output=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("amtool %s failed: %s" % (args, result.stderr.decode()))
        return result.stdout.decode()


class Prometheus(_Process):
    def __init__(self, config_text):
        super().__init__()
        self.port = h.free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        with open(os.path.join(self.dir, "prometheus.yml"), "w") as f:
            f.write(config_text)

    def __enter__(self):
        self._start([PROMETHEUS, "--config.file=prometheus.yml", "--storage.tsdb.path=data",
                     "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"])
        _wait_http_ok(self.url + "/-/ready", self.proc, "Prometheus")
        return self

    def __exit__(self, *exc):
        self.close()

    def query(self, expr):
        """The value of an instant vector with one sample, or None."""
        url = self.url + "/api/v1/query?query=" + urllib.request.quote(expr)
        data = json.loads(http_get(url)[1])
        result = data["data"]["result"]
        return float(result[0]["value"][1]) if result else None


class PostRecorder:
    """An HTTP server on loopback, in this process, that answers every POST
    with 200 and keeps its JSON body with the time it arrived. keep_alive:
    HTTP/1.1, so that a client may post many times on one connection."""

    def __init__(self, keep_alive=False):
        self.posts = []  # (monotonic time, payload)
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.posts.append((time.monotonic(), json.loads(body)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class Webhook(PostRecorder):
    """Alertmanager's webhook receiver: records every notification posted
    to it, with the time it arrived."""

    def __init__(self):
        super().__init__()
        self.url = "http://127.0.0.1:%d/hook" % self.port

    @property
    def notifications(self):
        return self.posts  # (monotonic time, payload)

    def news(self, source_ip):
        """The notifications of source_ip's group that tell of an alert
        firing that no earlier one told of. A notification that only says
        some of a group's alerts have resolved (Alertmanager sends one when
        they end at different moments) is no news."""
        seen = set()
        out = []
        for t, n in self.for_source(source_ip):
            firing = {a.get("fingerprint") or json.dumps(a["labels"], sort_keys=True)
                      for a in n["alerts"] if a["status"] == "firing"}
            if firing - seen:
                out.append((t, n))
            seen |= firing
        return out

    def for_source(self, source_ip, status=None):
        """The notifications of the group of source_ip: (time, payload)."""
        with self.lock:
            return [(t, n) for t, n in self.notifications
                    if n["groupLabels"].get("source_ip") == source_ip
                    and (status is None or n["status"] == status)]


class MailSink(_Process):
    """aiosmtpd writing each mail into a maildir."""

    def __init__(self):
        super().__init__()
        self.port = h.free_port()
        self.maildir = os.path.join(self.dir, "mail")

    def __enter__(self):
        self._start([SMTP_PYTHON, "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % self.port,
                     "-c", "aiosmtpd.handlers.Mailbox", self.maildir])
        import socket

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("aiosmtpd ended at start: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        h.wait_until(listening, 30, "the SMTP sink")
        return self

    def __exit__(self, *exc):
        self.close()

    def messages(self):
        new = os.path.join(self.maildir, "new")
        out = []
        for name in sorted(os.listdir(new)) if os.path.isdir(new) else []:
            with open(os.path.join(new, name), "rb") as f:
                out.append(email.message_from_bytes(f.read()))
        return out
