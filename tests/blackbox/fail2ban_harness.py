"""Helpers for the tests and the benchmark that run the real fail2ban and
nftables against the decoy: a network namespace of this process's own, a
fail2ban-server with its own configuration directory, socket, pid file and
database, a stand-in for a real service, and visitors from chosen loopback
addresses.

The shipped filter and jail are read from packaging/linux/fail2ban, or from
the directory in VARNHOLT_FAIL2BAN_DIR (the installed /etc/fail2ban, say);
the rest of the configuration (actions, jail.conf) is Debian's, from
/etc/fail2ban.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import harness as h

HERE = os.path.dirname(os.path.abspath(__file__))
SHIPPED = os.environ.get("VARNHOLT_FAIL2BAN_DIR") or os.path.join(HERE, "..", "..", "packaging", "linux",
                                                                    "fail2ban")
SYSTEM_CONFIG = "/etc/fail2ban"
JAIL = "varnholt"
DECOY_HOST = "127.0.0.1"
TOOLS = ("fail2ban-server", "fail2ban-client", "fail2ban-regex", "nft", "ip")
START_TIMEOUT = 60.0

# fail2ban's commands are Python programs for Debian's own interpreter and
# nft and ip live in the sbin directories.
PATH = os.pathsep.join(["/usr/sbin", "/usr/bin", "/sbin", "/bin", os.environ.get("PATH", "")])

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000

_namespace = {"entered": False, "why": None}


def missing_tools():
    return [t for t in TOOLS if shutil.which(t, path=PATH) is None]


def enter_network_namespace():
    """Moves this process, once, into a network namespace of its own with
    loopback up, so that the nftables rules made in it never reach the
    host's firewall; without root, inside a user namespace that maps us to
    its root. Must run while the process has one thread. Returns None, or
    the reason it cannot."""
    if _namespace["entered"] or _namespace["why"]:
        return _namespace["why"]
    why = _enter()
    _namespace["entered"] = why is None
    _namespace["why"] = why
    return why


def _enter():
    if h.WINDOWS:
        return "fail2ban and nftables exist on Linux only"
    missing = missing_tools()
    if missing:
        return "not installed: " + " ".join(missing)
    if threading.active_count() != 1:
        return "a network namespace needs a process with one thread"
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    flags = CLONE_NEWNET if uid == 0 else CLONE_NEWNET | CLONE_NEWUSER
    if libc.unshare(flags) != 0:
        return "cannot make a network namespace: " + os.strerror(ctypes.get_errno())
    try:
        if uid != 0:
            for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        r = subprocess.run(["ip", "link", "set", "lo", "up"], env={"PATH": PATH}, capture_output=True, text=True)
        if r.returncode != 0:
            return "cannot bring loopback up in the namespace: " + r.stderr.strip()
        r = subprocess.run(["nft", "list", "ruleset"], env={"PATH": PATH}, capture_output=True, text=True)
        if r.returncode != 0:
            return "nftables does not work in the namespace: " + r.stderr.strip()
    except OSError as e:
        return "cannot set up the namespace: %s" % e
    return None


def can_connect(source, port, timeout=1.0):
    """Whether a connection from source reaches port on DECOY_HOST (a
    rejected or unanswered one does not)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((DECOY_HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def visit(source, port, timeout=5.0):
    """Touches the decoy from source and waits for its first byte, so that
    the connect record is in log.log when this returns; the time then, or
    None when the connection was refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((DECOY_HOST, port))
        if not s.recv(1):
            raise AssertionError("the decoy closed without its prompt")
        return time.monotonic()
    except (ConnectionRefusedError, socket.timeout):
        return None
    finally:
        s.close()


class StandIn:
    """A real service's stand-in: accepts connections on a port and closes
    them, in a thread of its own."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((DECOY_HOST, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Fail2ban:
    """fail2ban-server in the foreground with the shipped filter and jail,
    the jail enabled on logpath with the given overrides (jail options)."""

    def __init__(self, logpath, **overrides):
        if not _namespace["entered"]:
            raise RuntimeError("fail2ban runs only inside the test's network namespace")
        self.root = tempfile.mkdtemp(prefix="varnholt-f2b-")
        self.conf = os.path.join(self.root, "conf")
        self.socket = os.path.join(self.root, "fail2ban.sock")
        self.pidfile = os.path.join(self.root, "fail2ban.pid")
        self.log = os.path.join(self.root, "fail2ban.log")
        self.proc = None
        self._write_config(logpath, overrides)

    def _write_config(self, logpath, overrides):
        os.mkdir(self.conf)
        for name in os.listdir(SYSTEM_CONFIG):
            src = os.path.join(SYSTEM_CONFIG, name)
            if name in ("action.d", "filter.d"):
                shutil.copytree(src, os.path.join(self.conf, name))
            elif name.endswith(".conf"):
                shutil.copy(src, self.conf)
        os.mkdir(os.path.join(self.conf, "jail.d"))  # Debian's own enables sshd: left out
        shutil.copy(os.path.join(SHIPPED, "filter.d", "varnholt.conf"), os.path.join(self.conf, "filter.d"))
        shutil.copy(os.path.join(SHIPPED, "jail.d", "varnholt.conf"), os.path.join(self.conf, "jail.d"))
        with open(os.path.join(self.conf, "fail2ban.local"), "w") as f:
            f.write("[Definition]\nloglevel = INFO\nlogtarget = %s\nsocket = %s\npidfile = %s\n"
                    "dbfile = %s\n" % (self.log, self.socket, self.pidfile,
                                       os.path.join(self.root, "fail2ban.sqlite3")))
        options = {"enabled": "true", "logpath": logpath}
        options.update(overrides)
        with open(os.path.join(self.conf, "jail.d", "varnholt.local"), "w") as f:
            f.write("[%s]\n" % JAIL)
            for key, value in options.items():
                f.write("%s = %s\n" % (key.replace("__", "."), value))

    def start(self):
        with open(os.path.join(self.root, "stdout"), "ab") as out:
            self.proc = subprocess.Popen(
                ["fail2ban-server", "-f", "-x", "-c", self.conf, "-s", self.socket, "-p", self.pidfile],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env={"PATH": PATH, "LANG": "C.UTF-8"})
        h.wait_until(self._ready, START_TIMEOUT, "fail2ban-server with jail %s" % JAIL)
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("fail2ban-server ended (code %s): %s" % (self.proc.returncode, self.output()))
        return self.client("status", JAIL, check=False).returncode == 0

    def client(self, *args, check=True):
        r = subprocess.run(["fail2ban-client", "-c", self.conf, "-s", self.socket] + list(args),
                           capture_output=True, text=True, env={"PATH": PATH, "LANG": "C.UTF-8"}, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("fail2ban-client %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def status(self):
        """The jail's status lines as a dict: 'Total banned' -> '3', ..."""
        fields = {}
        for line in self.client("status", JAIL).stdout.splitlines():
            m = re.match(r"^[\s|`-]*([A-Za-z][A-Za-z ]*):\s*(.*)$", line)
            if m:
                fields[m.group(1).strip()] = m.group(2).strip()
        return fields

    def banned(self):
        return set(self.status().get("Banned IP list", "").split())

    def total_banned(self):
        return int(self.status().get("Total banned", "0"))

    def ban_seconds(self, address):
        """The length of address's current ban, as fail2ban set it."""
        out = self.client("get", JAIL, "banip", "--with-time").stdout
        for line in out.splitlines():
            m = re.match(r"^(\S+)\s.*\+ (\d+) =", line)
            if m and m.group(1) == address:
                return int(m.group(2))
        raise AssertionError("%s not banned: %s" % (address, out))

    def nft_set(self):
        """The addresses in the jail's nftables set, as the kernel holds them."""
        r = subprocess.run(["nft", "list", "set", "inet", "f2b-table", "addr-set-" + JAIL],
                           capture_output=True, text=True, env={"PATH": PATH})
        if r.returncode != 0:
            return set()
        m = re.search(r"elements = \{([^}]*)\}", r.stdout, re.S)
        return set(a.strip() for a in m.group(1).split(",")) if m else set()

    def output(self):
        text = ""
        for path in (os.path.join(self.root, "stdout"), self.log):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()[-3000:]
            except OSError:
                pass
        return text

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """SIGTERM to the server, by its id, as its own service would stop it."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
