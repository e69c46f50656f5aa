"""What the scan watcher's tests and its benchmark share: a sensor and a
client network namespace joined by a veth pair (documentation addresses
only), the watcher as a process in the sensor, the decoy and a real
service beside it, and the scanners run from the client.

Environment: VARNHOLT_SCAN_BIN, the watcher; VARNHOLT_BIN, the decoy.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from decoy import config_text

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(REPO, "packaging", "linux", "scan.nft")

SENSOR_ADDR = "192.0.2.1"
CLIENT_ADDR = "192.0.2.2"
OTHER_CLIENT_ADDR = "192.0.2.3"  # a second address of the client
SENSOR_ADDR6 = "2001:db8::1"
CLIENT_ADDR6 = "2001:db8::2"
TABLE = ("inet", "varnholt_scan")


def run(argv, check=True, timeout=60, input=None):
    r = subprocess.run(list(argv), input=input, stdin=None if input is not None else subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("%s: %s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    return r


def missing(tools):
    """None, or why these tests cannot run here."""
    if os.geteuid() != 0:
        return "network namespaces and nftables need root"
    if not os.environ.get("VARNHOLT_SCAN_BIN"):
        return "VARNHOLT_SCAN_BIN is not set (no libmnl at build time?)"
    for tool in ("ip", "nft", "setpriv") + tuple(tools):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    return None


class Network:
    """Two namespaces, sensor and client, on a veth pair; both go when
    remove() deletes them."""

    def __init__(self, tag):
        self.prefix = "vhs%d%s-" % (os.getpid(), tag)
        self.names = []
        self.sensor = self.prefix + "s"
        self.client = self.prefix + "c"
        try:
            for ns in (self.sensor, self.client):
                run(["ip", "netns", "add", ns])
                self.names.append(ns)
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", self.sensor, "link", "add", "eth0", "type", "veth",
                 "peer", "name", "eth0", "netns", self.client])
            run(["ip", "-n", self.sensor, "addr", "add", SENSOR_ADDR + "/24", "dev", "eth0"])
            run(["ip", "-n", self.client, "addr", "add", CLIENT_ADDR + "/24", "dev", "eth0"])
            run(["ip", "-n", self.client, "addr", "add", OTHER_CLIENT_ADDR + "/24", "dev", "eth0"])
            run(["ip", "-n", self.sensor, "addr", "add", SENSOR_ADDR6 + "/64", "dev", "eth0", "nodad"])
            run(["ip", "-n", self.client, "addr", "add", CLIENT_ADDR6 + "/64", "dev", "eth0", "nodad"])
            for ns in (self.sensor, self.client):
                run(["ip", "-n", ns, "link", "set", "eth0", "up"])
            # Spoofed sources (a flood, background noise) reach the sensor:
            # no reverse-path check in its namespace.
            for conf in ("all", "default", "eth0"):
                run(["ip", "netns", "exec", self.sensor, "sysctl", "-qw",
                     "net.ipv4.conf.%s.rp_filter=0" % conf])
        except BaseException:
            self.remove()
            raise
        self.sensor_mac = self.in_sensor(["cat", "/sys/class/net/eth0/address"]).stdout.decode().strip()

    def in_sensor(self, argv, **kw):
        return run(["ip", "netns", "exec", self.sensor] + list(argv), **kw)

    def in_client(self, argv, **kw):
        return run(["ip", "netns", "exec", self.client] + list(argv), **kw)

    def popen_in(self, ns, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kw)

    def table_exists(self):
        return self.in_sensor(["nft", "list", "table"] + list(TABLE), check=False).returncode == 0

    def tables(self):
        return self.in_sensor(["nft", "list", "tables"]).stdout.decode()

    def remove(self):
        for name in reversed(self.names):
            run(["ip", "netns", "del", name], check=False)
        self.names = []

    # - scanners, run from the client -

    def nmap(self, kind, ports, source=None, extra=()):
        argv = ["nmap", kind, "-Pn", "-n", "--max-retries", "0", "-p", ports]
        if source:
            argv += ["-S", source, "-e", "eth0"]
        return self.in_client(argv + list(extra) + [SENSOR_ADDR], timeout=120)

    def masscan(self, ports, rate=2000):
        return self.in_client(["masscan", SENSOR_ADDR, "-p" + ports, "--rate", str(rate),
                               "-e", "eth0", "--adapter-ip", CLIENT_ADDR,
                               "--router-mac", self.sensor_mac, "--wait", "1"], timeout=120)

    def hping3(self, *args, count=1, target=SENSOR_ADDR):
        """hping3 -c count, a probe every 20 ms; True when it ran."""
        argv = ["hping3", "-q", "-c", str(count), "-i", "u20000"] + list(args) + [target]
        return self.in_client(argv, check=False, timeout=120).returncode in (0, 1)

    def zmap(self, port):
        # zmap's default block list holds the documentation ranges.
        return self.in_client(["zmap", "-p", str(port), SENSOR_ADDR + "/32", "-i", "eth0",
                               "-S", CLIENT_ADDR, "-G", self.sensor_mac, "-r", "100",
                               "--cooldown-time", "1", "-b", "/dev/null", "-q"], timeout=120)


class Watcher:
    """varnholt-scan in the sensor namespace, writing into dir."""

    def __init__(self, net, dir, *args, prefix=(), rules=RULES, out=None):
        self.net = net
        self.dir = dir
        self.out = out or os.path.join(dir, "scans.jsonl")
        self.err_path = os.path.join(dir, "watcher.err")
        self.args = ["--rules", rules, "--out", self.out, "--sensor", "sensor1"] + list(args)
        self.prefix = list(prefix)
        self.proc = None
        self.read_lines = 0

    def start(self, wait=True):
        with open(self.err_path, "ab") as err:
            self.proc = self.net.popen_in(self.net.sensor,
                                          self.prefix + [os.environ["VARNHOLT_SCAN_BIN"]] + self.args,
                                          stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        if wait:
            deadline = time.monotonic() + 20
            while "watching with table" not in self.said():
                if self.proc.poll() is not None:
                    raise AssertionError("the watcher ended (%d): %s" % (self.proc.returncode, self.said()))
                if time.monotonic() > deadline:
                    raise AssertionError("the watcher did not start: " + self.said())
                time.sleep(0.02)
        return self

    def said(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def signal(self, sig):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def stop(self, timeout=15):
        """SIGTERM, then its exit status."""
        if self.proc is None:
            return None
        self.signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.proc.wait(10)
            raise AssertionError("the watcher did not stop on SIGTERM")

    def kill(self):
        self.signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(10)

    def records(self):
        try:
            with open(self.out, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        assert data == b"" or data.endswith(b"\n"), "a record is cut: %r" % data[-200:]
        return [json.loads(line) for line in data.decode("utf-8").splitlines()]

    def wait_for(self, predicate, timeout=60, what="a record"):
        """Polls the file until predicate(records) holds; the records."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records()
            if predicate(recs):
                return recs
            if time.monotonic() > deadline:
                raise AssertionError("waited for %s: %s %s" % (what, recs[-3:], self.said()))
            time.sleep(0.05)

    def new_records(self, count=1, timeout=20):
        """Waits for at least count records after those taken before."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records()
            if len(recs) - self.read_lines >= count:
                fresh = recs[self.read_lines:]
                self.read_lines = len(recs)
                return fresh
            if time.monotonic() > deadline:
                raise AssertionError("waited for %d record(s), have %d: %s"
                                     % (count, len(recs) - self.read_lines, self.said()))
            time.sleep(0.05)


def service_in(net, port, dir):
    """A real service in the sensor: a TCP listener that answers each
    request with one line (an HTTP answer) and closes, for as long as the
    returned process runs."""
    code = ("import socket\n"
            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('0.0.0.0', %d)); s.listen(64)\n"
            "open(%r, 'w').close()\n"
            "while True:\n"
            "    c, _ = s.accept(); c.settimeout(2)\n"
            "    try:\n"
            "        if c.recv(4096): c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n')\n"
            "    except OSError: pass\n"
            "    c.close()\n" % (port, os.path.join(dir, "service.ready")))
    proc = net.popen_in(net.sensor, ["python3", "-c", code], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(dir, "service.ready")):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise AssertionError("the stand-in service did not start")
        time.sleep(0.02)
    return proc


def decoy_in(net, ports, dir):
    """The decoy itself in the sensor, listening on ports."""
    run_dir = os.path.join(dir, "decoy")
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(run_dir, "config.ini"), "wb") as f:
        f.write(config_text(ports))
    out = open(os.path.join(run_dir, "stdout"), "wb")
    proc = net.popen_in(net.sensor, [os.environ["VARNHOLT_BIN"]], cwd=run_dir,
                        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    deadline = time.monotonic() + 20
    while True:
        listening = net.in_sensor(["ss", "-Htln"]).stdout.decode()
        if all((":%d " % p) in listening for p in ports):
            return proc, os.path.join(run_dir, "log.log")
        if time.monotonic() > deadline or proc.poll() is not None:
            raise AssertionError("the decoy did not start")
        time.sleep(0.05)


def end(proc):
    """Ends a process started here, by its id, and closes its pipes."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def port_ranges(ports):
    """The records' ranges string of ascending ports: "20-22,80"."""
    out, ports, i = [], sorted(ports), 0
    while i < len(ports):
        j = i
        while j + 1 < len(ports) and ports[j + 1] == ports[j] + 1:
            j += 1
        out.append(str(ports[i]) if i == j else "%d-%d" % (ports[i], ports[j]))
        i = j + 1
    return ",".join(out)


def expand_ports(text):
    """The ports of a ranges string, as a sorted list."""
    ports = []
    for item in filter(None, text.split(",")):
        first, _, last = item.partition("-")
        ports.extend(range(int(first), int(last or first) + 1))
    return ports


def scratch_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o755)
    return d
