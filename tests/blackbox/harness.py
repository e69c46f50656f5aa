"""Shared harness for the black-box tests: runs the decoy in a fresh
directory, talks to it as a visitor over 127.0.0.1 and reads what it wrote.

Environment:
  VARNHOLT_BIN         the program
  VARNHOLT_SHORT_BIN   the same program with short client waits (2 s answer
                       and final read, 3 s hold after the final read)
  VARNHOLT_RUNNER      optional prefix command, e.g. "wine" for a .exe
  VARNHOLT_TARGET      "posix" (default) or "windows"
"""

import os
import random
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from collections import namedtuple
from datetime import datetime, timedelta

try:
    import fcntl
except ImportError:  # no flock: parallel test processes rely on the bind check alone
    fcntl = None

TARGET = os.environ.get("VARNHOLT_TARGET", "posix").strip().lower() or "posix"
WINDOWS = TARGET == "windows"
RUNNER = shlex.split(os.environ.get("VARNHOLT_RUNNER", ""))

# Under a runner such as Wine, start-up is much slower: deadlines are
# generous, and every wait polls so a fast program costs nothing.
START_TIMEOUT = 60.0 if RUNNER else 20.0
IO_TIMEOUT = 20.0
EXIT_TIMEOUT = 15.0
POLL = 0.01

# Starts under a runner that end with nothing written are tried again.
RUNNER_START_ATTEMPTS = 3

ESC = b"\x1b"

# Console text is UTF-8 on POSIX and GBK on Windows; log.log and the network
# are GBK everywhere.
CONSOLE_ENCODING = "gbk" if WINDOWS else "utf-8"
# A console line end (std::endl), and what a record's own CR LF becomes on
# the console: text-mode output on Windows turns each LF into CR LF.
CONSOLE_ENDL = "\r\n" if WINDOWS else "\n"
CONSOLE_RECORD_NL = "\r\r\n" if WINDOWS else "\r\n"
# In log.log each LF of a record is stored as CR LF.
LOG_RECORD_NL = "\r\r\n"

LISTENING_LINE = "Listening..........."
OPEN_FAILED_TEXT = "打开文件失败\r"

CONNECT_FORMAT = "\r\n发现目标:%s 攻击断口:%d 日期 %d-%d-%d 时间 %d:%d:%d\r\n"
DISCONNECT_FORMAT = "目标:%s 已经断开连接 日期 %d-%d-%d 时间 %d:%d:%d"

PROMPT_TEXT = (
    "欢迎使用 Microsoft Telnet Client\r\n\r\n"
    "Escape 字符是 'CTRL+]'\r\n\r\n"
    "您将要把您的密码信息送到 Internet 区内的一台远程计算机上。这可能不安全。您还要送吗(y/n):"
).encode("gbk")
PROMPT_BLOCK = PROMPT_TEXT + b"\0" * (1024 - len(PROMPT_TEXT))
BLOCK_SIZE = 1024
MESSAGE_BLOCK_SIZE = 9000


def posix_only(reason):
    """Skips a case whose meaning exists only on POSIX."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


def message_block(line):
    """The 9000-byte block that carries one Message.ini line."""
    return line + b"\r\n" + b"\0" * (MESSAGE_BLOCK_SIZE - len(line) - 2)


def program(short_waits=False):
    name = "VARNHOLT_SHORT_BIN" if short_waits else "VARNHOLT_BIN"
    path = os.environ.get(name)
    if not path:
        raise RuntimeError(name + " is not set: point it at the built program")
    return RUNNER + [path]


# --- ports -------------------------------------------------------------------

PORT_RANGE = (61000, 65535)  # above the machine's ephemeral range
_held_port_locks = {}  # port -> lock descriptor, kept for the process's lifetime


def _lock_port(port):
    if fcntl is None:
        return True
    path = os.path.join(tempfile.gettempdir(), "varnholt-test-port-%d.lock" % port)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_port_locks[port] = fd
    return True


def _unlock_port(port):
    fd = _held_port_locks.pop(port, None)
    if fd is not None:
        os.close(fd)


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # Old connections in TIME_WAIT do not keep the decoy from listening.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_ports(count=1, timeout=60.0):
    """Distinct ports that nothing uses now and that no other test process
    of this harness will take while this one runs. Waits while other
    programs crowd the range."""
    ports = []
    rng = random.Random()
    refused = {"locked by another test": 0, "in use": 0}
    deadline = time.monotonic() + timeout
    for attempt in range(100000):
        if len(ports) == count:
            return ports
        if time.monotonic() > deadline:
            break
        port = rng.randint(*PORT_RANGE)
        if port in _held_port_locks:
            continue
        if not _lock_port(port):
            refused["locked by another test"] += 1
        elif _bindable(port):
            ports.append(port)
        else:
            _unlock_port(port)
            refused["in use"] += 1
            if refused["in use"] % 100 == 0:
                time.sleep(0.05)  # a crowded range: give it a moment
    raise RuntimeError("no %d free test ports found: %s" % (count, refused))


def free_port():
    return free_ports(1)[0]


_NETLINK_INET_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLMSG_ERROR, _NLMSG_DONE = 2, 3
_TCP_LISTEN = 10


def _netlink_listening_ports():
    """Listening TCP ports from the kernel's socket diagnostics: it sends only
    the listening sockets, however many connections the machine has."""
    ports = set()
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_INET_DIAG) as nl:
        nl.settimeout(5)
        for seq, family in enumerate((socket.AF_INET, socket.AF_INET6), 1):
            req = struct.pack("=BBBBI48x", family, socket.IPPROTO_TCP, 0, 0, 1 << _TCP_LISTEN)
            nl.send(struct.pack("=IHHII", 16 + len(req), _SOCK_DIAG_BY_FAMILY, 0x301, seq, 0) + req)
            done = False
            for _ in range(100000):
                if done:
                    break
                data = nl.recv(1 << 16)
                pos = 0
                while pos + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, pos)
                    if kind == _NLMSG_DONE:
                        done = True
                        break
                    if kind == _NLMSG_ERROR or length < 16:
                        raise OSError("socket diagnostics refused")
                    ports.add(struct.unpack_from("!H", data, pos + 16 + 4)[0])
                    pos += (length + 3) & ~3
    return ports


def _proc_net_listening_ports():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A":  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


_listening_source = []


def listening_ports():
    """The TCP ports that something listens on, or None where the system
    cannot tell. Asking makes no visitor (which would be recorded and would
    ring the alarm)."""
    if not _listening_source:
        if hasattr(socket, "AF_NETLINK"):
            try:
                _netlink_listening_ports()
                _listening_source.append(_netlink_listening_ports)
            except OSError:
                pass
        if not _listening_source and os.path.exists("/proc/net/tcp"):
            _listening_source.append(_proc_net_listening_ports)
        if not _listening_source:
            _listening_source.append(lambda: None)
    return _listening_source[0]()


def listening(port):
    """True when something listens on the port; a connect probe only where
    the system cannot tell otherwise."""
    ports = listening_ports()
    if ports is not None:
        return port in ports
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL)


# --- config.ini ----------------------------------------------------------------


def config_text(ports=(), console="1", alarm="0"):
    """config.ini text: console flag at position 11, alarm flag at 19, the
    port list from 26, each entry followed by '-'. Entries may be numbers or
    raw text."""
    head = "config.ini " + console + " alarm " + alarm + " ports"
    assert len(head) == 26 and head[11] == console and head[19] == alarm
    return (head + "".join("%s-" % p for p in ports)).encode("ascii")


# --- records ---------------------------------------------------------------------

Record = namedtuple("Record", "kind addr port stamp")  # kind: connect/disconnect/bell/open_failed

_NUM = "(0|[1-9][0-9]*)"  # plain decimal, no leading zeros
_ADDR = r"(\d{1,3}(?:\.\d{1,3}){3})"
_STAMP = "日期 %s-%s-%s 时间 %s:%s:%s" % ((_NUM,) * 6)
_CONNECT_BODY = "发现目标:%s 攻击断口:%s %s" % (_ADDR, _NUM, _STAMP)
_DISCONNECT_BODY = "目标:%s 已经断开连接 %s" % (_ADDR, _STAMP)


def _record_patterns(record_nl, endl):
    nl = re.escape(record_nl)
    return [
        ("connect", re.compile(nl + _CONNECT_BODY + nl + re.escape(endl))),
        ("disconnect", re.compile(_DISCONNECT_BODY + re.escape(endl))),
    ]


_CONSOLE_PATTERNS = _record_patterns(CONSOLE_RECORD_NL, CONSOLE_ENDL)
_LOG_PATTERNS = _record_patterns(LOG_RECORD_NL, "")


def _parse(text, patterns, extra, partial):
    records = []
    pos = 0
    while pos < len(text):
        for literal, kind in extra:
            if text.startswith(literal, pos):
                records.append(Record(kind, None, None, None))
                pos += len(literal)
                break
        else:
            for kind, pattern in patterns:
                m = pattern.match(text, pos)
                if m:
                    groups = [int(g) for g in m.groups()[1:]]
                    port = groups.pop(0) if kind == "connect" else None
                    records.append(Record(kind, m.group(1), port, tuple(groups)))
                    pos = m.end()
                    break
            else:
                if partial:
                    break
                raise AssertionError(
                    "unexpected text at %d: %r (after %d records)" % (pos, text[pos:pos + 120], len(records)))
    return records


def parse_console(text, partial=False):
    """The records, bells and failure messages of console text that follows
    the start-up lines, each framed exactly as printed. Anything else is an
    error (unless partial: then parsing stops there)."""
    extra = [("\x07", "bell"), (OPEN_FAILED_TEXT, "open_failed")]
    return _parse(text, _CONSOLE_PATTERNS, extra, partial)


def parse_log(data):
    """The records of log.log bytes; each connect record framed by CR CR LF,
    the disconnect record with no line end. Anything else is an error."""
    return _parse(data.decode("gbk"), _LOG_PATTERNS, [], False)


def record_text(record):
    """A connect or disconnect record as the program formats it."""
    if record.kind == "connect":
        return CONNECT_FORMAT % ((record.addr, record.port) + record.stamp)
    return DISCONNECT_FORMAT % ((record.addr,) + record.stamp)


def log_bytes_of(records):
    """What log.log holds after these records: GBK, each LF stored as CR LF."""
    return "".join(record_text(r) for r in records).replace("\n", "\r\n").encode("gbk")


def console_text_of(records):
    """What the console shows for these records, each followed by a line end."""
    return "".join(record_text(r).replace("\r\n", CONSOLE_RECORD_NL) + CONSOLE_ENDL for r in records)


def kinds(records):
    return [r.kind for r in records]


def assert_plausible_times(records, before, after, slack=2.0):
    """Each record's local time lies between the wall clock times before and
    after (time.time() values)."""
    low = datetime.fromtimestamp(before) - timedelta(seconds=slack)
    high = datetime.fromtimestamp(after) + timedelta(seconds=slack)
    for r in records:
        if r.stamp is None:
            continue
        when = datetime(*r.stamp)
        if not low <= when <= high:
            raise AssertionError("record time %s not within %s .. %s" % (when, low, high))


# --- visitors --------------------------------------------------------------------


class Visitor:
    """One client connection to the decoy over 127.0.0.1."""

    def __init__(self, port, timeout=IO_TIMEOUT):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.connected_at = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def half_close(self):
        """Ends our side: the decoy reads an orderly close."""
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    def reset(self):
        """Vanishes abruptly: the close sends a reset."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def readable(self, timeout=0.0):
        """True when data or a close is waiting."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        return bool(r)

    def recv_exact(self, n, timeout=IO_TIMEOUT):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out after %d of %d bytes" % (len(data), n))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def recv_until_close(self, timeout=IO_TIMEOUT, limit=1 << 20):
        """Everything up to the decoy's close (a reset counts as a close)."""
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no close within %.1f s (%d bytes read)" % (timeout, len(data)))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk
            if len(data) > limit:
                raise AssertionError("more than %d bytes before the close" % limit)


def refuse(port):
    """A visitor that gets the prompt and answers n; returns all it got."""
    with Visitor(port) as v:
        prompt = v.recv_exact(BLOCK_SIZE)
        v.send(b"n")
        return prompt + v.recv_until_close()


def welcome(port, close_first=False):
    """A visitor that answers y and reads the welcome block. With
    close_first it then closes its side and waits for the decoy's close, so
    that the decoy sees an orderly close in its final read."""
    with Visitor(port) as v:
        v.recv_exact(BLOCK_SIZE)
        v.send(b"y")
        block = v.recv_exact(BLOCK_SIZE)
        if close_first:
            v.half_close()
            v.recv_until_close()
        return block


def connection_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False


# --- the decoy -------------------------------------------------------------------

MISSING = object()  # for a file that must not exist


class Decoy:
    """Runs the program in a fresh temporary directory.

    config: bytes for config.ini, MISSING for none; by default built from
    ports, console and alarm. message: bytes for Message.ini, or None.
    wait_ports: the ports to wait for at start (default: ports).
    prepare_dir: called with the run directory before anything is written
    to it (to mount a file system there, say); may return a function that
    undoes it, called once the program has ended. preexec_fn: run in the
    child before the program starts (to set its limits, say).
    """

    def __init__(self, ports=(), *, console="1", alarm="0", config=None, message=None,
                 short_waits=False, wait_ports=None, prepare_dir=None, preexec_fn=None):
        self.ports = list(ports)
        self.config = config_text(self.ports, console, alarm) if config is None else config
        self.message = message
        self.command = program(short_waits)
        self.wait_ports = self.ports if wait_ports is None else list(wait_ports)
        self.prepare_dir = prepare_dir
        self.undo_prepare = None
        self.preexec_fn = preexec_fn
        self.root = None
        self.dir = None
        self.proc = None
        self.returncode = None

    # - lifecycle -

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, wait=True):
        self.root = tempfile.mkdtemp(prefix="varnholt-bb-")
        self.dir = os.path.join(self.root, "run")
        os.mkdir(self.dir)
        if self.prepare_dir is not None:
            self.undo_prepare = self.prepare_dir(self.dir)
        if self.config is not MISSING:
            self.write_file("config.ini", self.config)
        if self.message is not None:
            self.write_file("Message.ini", self.message)
        env = dict(os.environ)
        if RUNNER:
            env.setdefault("WINEDEBUG", "-all")
        attempts = RUNNER_START_ATTEMPTS if RUNNER else 1
        for attempt in range(attempts):
            with open(self._out_path("stdout"), "wb") as out, open(self._out_path("stderr"), "wb") as err:
                self.proc = subprocess.Popen(self.command, cwd=self.dir, stdin=subprocess.PIPE,
                                             stdout=out, stderr=err, env=env,
                                             preexec_fn=self.preexec_fn)
            if not wait:
                return self
            try:
                self.wait_started()
                return self
            except AssertionError:
                # The program writes its banner before anything of its own
                # can fail, so an end with nothing written at all is the
                # runner's (Wine now and then fails to start a process).
                runner_failed = (self.proc.poll() is not None and not self.stdout_bytes()
                                 and not self.stderr_bytes())
                if not runner_failed or attempt + 1 == attempts:
                    raise
        return self

    def wait_started(self, timeout=START_TIMEOUT):
        """Waits for the start-up lines, then for every port of wait_ports."""
        def started():
            if LISTENING_LINE + CONSOLE_ENDL in self.console_text(errors="replace"):
                return True
            if self.proc.poll() is not None:
                raise AssertionError("program ended at start (code %s): %r %r"
                                     % (self.proc.returncode, self.stdout_bytes(), self.stderr_bytes()))
            return False
        wait_until(started, timeout, "the start-up lines")
        self.wait_listening(self.wait_ports, timeout)

    def wait_listening(self, ports, timeout=START_TIMEOUT):
        wait_until(lambda: all(listening(p) for p in ports), timeout,
                   "ports %s to listen" % sorted(set(ports)))

    def alive(self):
        return self.proc.poll() is None

    def press(self, keys):
        self.proc.stdin.write(keys)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """The exit code; fails when the process is still running then."""
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("program still running after %.1f s" % timeout) from None
        return self.returncode

    def still_running_after(self, seconds):
        """True when the process does not end within seconds. For checks that
        something has no effect, where there is nothing to poll for."""
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            return True
        return False

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """Ends the process by its id: Esc, then SIGTERM, then SIGKILL; also any
        background copy of it left in our directory. Removes the directory."""
        if self.proc is not None and self.proc.poll() is None:
            steps = [("esc", EXIT_TIMEOUT), (signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)]
            for step, timeout in steps:
                try:
                    if step == "esc":
                        if self.proc.stdin is None or self.proc.stdin.closed:
                            continue
                        self.press(ESC)
                    else:
                        self.proc.send_signal(step)
                    self.proc.wait(timeout)
                    break
                except (subprocess.TimeoutExpired, OSError, ValueError):
                    continue
        if self.proc is not None:
            if self.proc.stdin is not None and not self.proc.stdin.closed:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
            self.returncode = self.proc.poll()
        if self.dir is not None:
            for pid in self.background_pids():
                end_pid(pid)
        if self.undo_prepare is not None:
            self.undo_prepare()
            self.undo_prepare = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def background_pids(self):
        """Processes other than the one started that run in our directory
        (the detached background copy). POSIX only: reads /proc."""
        pids = []
        if not os.path.isdir("/proc"):
            return pids
        real = os.path.realpath(self.dir)
        started = self.proc.pid if self.proc is not None else None
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == started:
                continue
            try:
                if os.readlink("/proc/%s/cwd" % entry) == real and not _is_zombie(int(entry)):
                    pids.append(int(entry))
            except OSError:
                continue
        return pids

    # - files -

    def path(self, name):
        return os.path.join(self.dir, name)

    def _out_path(self, name):
        return os.path.join(self.root, name)

    def write_file(self, name, data):
        """Replaces the file at once, so that the decoy never reads half of it."""
        tmp = self.path(name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, self.path(name))

    def remove_file(self, name):
        os.remove(self.path(name))

    def write_config(self, ports=None, console="1", alarm="0"):
        self.write_file("config.ini", config_text(self.ports if ports is None else ports, console, alarm))

    def log_bytes(self):
        try:
            with open(self.path("log.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_records(self):
        return parse_log(self.log_bytes())

    # - console -

    def stdout_bytes(self):
        with open(self._out_path("stdout"), "rb") as f:
            return f.read()

    def stderr_bytes(self):
        with open(self._out_path("stderr"), "rb") as f:
            return f.read()

    def console_text(self, errors="strict"):
        return self.stdout_bytes().decode(CONSOLE_ENCODING, errors)

    def stderr_text(self):
        return self.stderr_bytes().decode(CONSOLE_ENCODING, "replace")

    def startup_lines(self):
        """The banner's text between its asterisks; fails unless the console
        starts with the banner and the progress line."""
        text = self.console_text()
        m = STARTUP_RE.match(text)
        if not m:
            raise AssertionError("console does not start with the start-up lines: %r" % text[:200])
        return m.group(1)

    def console_after_startup(self, errors="strict"):
        text = self.console_text(errors)
        m = STARTUP_RE.match(text)
        if not m:
            raise AssertionError("console does not start with the start-up lines: %r" % text[:200])
        return text[m.end():]

    def console_records(self):
        return parse_console(self.console_after_startup())

    def wait_console(self, predicate, what, timeout=IO_TIMEOUT):
        """Waits until predicate(records so far) holds; returns the records."""
        def check():
            text = self.console_text(errors="replace")
            m = STARTUP_RE.match(text)
            if not m:
                return None
            records = parse_console(text[m.end():], partial=True)
            return records if predicate(records) else None
        return wait_until(check, timeout, what)

    def wait_records(self, kind, count, timeout=IO_TIMEOUT):
        return self.wait_console(lambda rs: kinds(rs).count(kind) >= count,
                                 "%d %s records on the console" % (count, kind), timeout)

    # - descriptors -

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))


# The banner: 32 asterisks, 14 printable bytes of text, 34 asterisks.
BANNER_PATTERN = r"\*{32}([\x20-\x29\x2b-\x7e][\x20-\x7e]{12}[\x20-\x29\x2b-\x7e])\*{34}"
STARTUP_RE = re.compile(BANNER_PATTERN + re.escape(CONSOLE_ENDL + LISTENING_LINE + CONSOLE_ENDL))


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def pid_gone(pid):
    return not os.path.exists("/proc/%d" % pid) or _is_zombie(pid)


def end_pid(pid, timeout=5.0):
    """Ends a process that is not our child: SIGTERM, then SIGKILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pid_gone(pid):
                return
            time.sleep(POLL)
