"""The installed package at work, run as its units would run it (no systemd
runs as PID 1 here): the decoy as user varnholt with CAP_NET_BIND_SERVICE
alone, in /var/lib/varnholt, stdin from /dev/null, on a port below 1024;
the exporter as the same user with no capability; a forced log rotation
under load. Each check prints one line; the exit status is the number of
failed checks.

Usage: installed.py   (as root, with the package installed)
"""

import grp
import gzip
import json
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
from checks import check  # noqa: E402

UNIT_DIR = "/lib/systemd/system"
STATE_DIR = "/var/lib/varnholt"
CONFIG = "/etc/varnholt/config.ini"
MESSAGE = "/etc/varnholt/Message.ini"
EXPORT_DEFAULTS = "/etc/default/varnholt-export"
EXPORTER = "/usr/bin/varnholt-export"
LOG = os.path.join(STATE_DIR, "log.log")

CAP_NET_BIND_SERVICE = 10
started = []  # processes to end by their id whatever happens

# --- the unit as written ---------------------------------------------------


def unit(name):
    """The [Service] settings of an installed unit: name -> list of values."""
    settings = {}
    section = None
    with open(os.path.join(UNIT_DIR, name)) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def one(settings, key):
    values = settings.get(key, [])
    assert len(values) == 1, "%s= set %d times" % (key, len(values))
    return values[0]


def setpriv_prefix(settings):
    """setpriv arguments for the unit's user, group and capabilities."""
    caps = " ".join(settings.get("AmbientCapabilities", [])).split()
    capset = "-all" + "".join(",+" + c.lower().replace("cap_", "", 1) for c in caps)
    prefix = ["setpriv", "--reuid=" + one(settings, "User"), "--regid=" + one(settings, "Group"),
              "--init-groups", "--inh-caps=" + capset, "--ambient-caps=" + capset,
              "--bounding-set=" + capset]
    if settings.get("NoNewPrivileges") == ["yes"]:
        prefix.append("--no-new-privs")
    return prefix


def environment_file(path):
    """KEY=value lines as systemd reads a plain EnvironmentFile."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")) and "=" in line:
                key, value = line.split("=", 1)
                env[key.strip()] = value.strip()
    return env


def start_as_unit(settings, argv, stdout, env=None, tracer=()):
    """Starts argv the way the unit would: its user, capabilities, working
    directory, umask and descriptor limit, stdin from /dev/null. A tracer
    command, when given, runs it all."""
    umask = int(settings.get("UMask", ["0022"])[0], 8)
    nofile = settings.get("LimitNOFILE")

    def limits():
        if nofile:
            n = int(nofile[0])
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
            except (ValueError, OSError):  # a container may cap it lower: take its most
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    proc = subprocess.Popen(list(tracer) + setpriv_prefix(settings) + argv, cwd=one(settings, "WorkingDirectory"),
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                            env=env if env is not None else {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                            umask=umask, preexec_fn=limits)
    started.append(proc)
    return proc


def stop(proc, timeout=15):
    """SIGTERM, as systemctl stop sends it; the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("still running %d s after SIGTERM" % timeout)


def caps_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


def low_port():
    """A port below 1024 that nothing here listens on."""
    busy = harness.listening_ports() or set()
    for port in (992, 999, 998, 997, 996, 995, 991, 990):
        if port not in busy and harness._bindable(port):
            return port
    raise RuntimeError("no free port below 1024 among the candidates")


def wait_listening(port, proc, timeout=harness.START_TIMEOUT):
    def ready():
        assert proc.poll() is None, "ended with %s before listening" % proc.returncode
        return harness.listening(port)

    harness.wait_until(ready, timeout, "port %d" % port)


def read_exact(visitor, n):
    data = b""
    while len(data) < n:
        chunk = visitor.sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def records_after(offset, strict=True):
    """The records that log.log gained beyond offset; not strict: none while
    a record is still being written."""
    if not os.path.exists(LOG):
        return []
    with open(LOG, "rb") as f:
        f.seek(offset)
        data = f.read()
    try:
        return harness.parse_log(data)
    except (AssertionError, UnicodeDecodeError):
        if strict:
            raise
        return []


def record_offsets(data):
    """Where each record of log.log bytes begins: what log.offset names."""
    text = data.decode("gbk")
    offsets = []
    pos = 0
    byte_pos = 0
    while pos < len(text):
        for _, pattern in harness._LOG_PATTERNS:
            m = pattern.match(text, pos)
            if m:
                offsets.append(byte_pos)
                byte_pos += len(m.group(0).encode("gbk"))
                pos = m.end()
                break
        else:
            raise AssertionError("unexpected text at %d" % pos)
    return offsets


def visit(port):
    """One Telnet-mode visitor: reads the prompt and leaves."""
    with harness.Visitor(port) as v:
        got = read_exact(v, len(harness.PROMPT_BLOCK))
        v.half_close()
    return got


# --- the settings files, changed for the test and put back -----------------


class Replaced:
    """A file's content for the duration of a with block; the original
    (or its absence) comes back afterwards, whatever happens."""

    def __init__(self, path, content):
        self.path, self.content = path, content
        self.saved = None

    def __enter__(self):
        if os.path.exists(self.path):
            self.saved = self.path + ".varnholt-test-saved"
            shutil.copy2(self.path, self.saved)
        if self.content is None:
            if os.path.exists(self.path):
                os.unlink(self.path)
        else:
            with open(self.path, "wb") as f:
                f.write(self.content)
            os.chmod(self.path, 0o644)
        return self

    def __exit__(self, *exc):
        if self.saved:
            os.replace(self.saved, self.path)
        elif os.path.exists(self.path):
            os.unlink(self.path)


def config_for(ports):
    return harness.config_text(ports) + b"-\nA test configuration of the package tests.\n"


# --- the checks ----------------------------------------------------------------


def check_console_flag_refused(decoy_unit):
    """ExecStartPre in the unit's sandbox user: a 0 at position 11 fails with
    the fix in the message; the packaged config passes silently."""
    pre = one(decoy_unit, "ExecStartPre").split()
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        with open(os.path.join(tmp, "config.ini"), "wb") as f:
            f.write(harness.config_text([10021], console="0"))
        r = subprocess.run(setpriv_prefix(decoy_unit) + pre, cwd=tmp, capture_output=True, text=True)
        assert r.returncode == 1, "exit %d with console flag 0" % r.returncode
        assert "set position 11 to 1 in /etc/varnholt/config.ini" in r.stderr, r.stderr
    r = subprocess.run(setpriv_prefix(decoy_unit) + pre, cwd=STATE_DIR, capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", "packaged config: exit %d, %r" % (r.returncode, r.stderr)


def run_decoy_as_unit(decoy_unit, port, high_port):
    journal = tempfile.TemporaryFile()
    before_size = os.path.getsize(LOG) if os.path.exists(LOG) else 0
    pre = one(decoy_unit, "ExecStartPre").split()
    with Replaced(CONFIG, config_for([port, high_port])):
        r = subprocess.run(setpriv_prefix(decoy_unit) + pre, cwd=STATE_DIR, capture_output=True, text=True)
        assert r.returncode == 0, "ExecStartPre refused the test config: " + r.stderr
        proc = start_as_unit(decoy_unit, one(decoy_unit, "ExecStart").split(), journal)
        wait_listening(port, proc)
        status = caps_of(proc.pid)
        uid = pwd.getpwnam("varnholt").pw_uid
        assert int(status["Uid"][1]) == uid, "effective uid %s" % status["Uid"]
        only_bind = 1 << CAP_NET_BIND_SERVICE
        for key in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
            assert int(status[key][0], 16) == only_bind, "%s %s" % (key, status[key][0])
        assert os.readlink("/proc/%d/cwd" % proc.pid) == STATE_DIR

        t0 = time.time()
        assert visit(port) == harness.PROMPT_BLOCK, "Telnet prompt not byte-exact (Message.ini link dangling)"
        with Replaced(MESSAGE, b"Authorized use only.\r\n"):
            with harness.Visitor(port) as v:
                got = read_exact(v, harness.MESSAGE_BLOCK_SIZE)
            assert got == harness.message_block(b"Authorized use only."), "Message.ini through the link"
        harness.wait_until(lambda: len(records_after(before_size, strict=False)) >= 2, 10, "2 new records")
        code = stop(proc)
        t1 = time.time()
        assert code == 0, "exit %d after SIGTERM" % code
    new = records_after(before_size)
    connects = [r for r in new if r.kind == "connect"]
    assert [r.port for r in connects] == [port, port], "new connect records: %s" % (new,)
    harness.assert_plausible_times(new, t0, t1)
    st = os.stat(LOG)
    assert st.st_uid == pwd.getpwnam("varnholt").pw_uid and st.st_mode & 0o027 == 0, \
        "log.log owner %d mode %o (UMask)" % (st.st_uid, st.st_mode & 0o777)
    journal.seek(0)
    text = journal.read().decode("utf-8")
    lines = text.split("\n", 2)
    assert lines[1] == harness.LISTENING_LINE, "journal starts %r" % text[:200]
    harness.parse_console(lines[2])


PACKAGED_PORTS = [23, 135, 1433, 2323, 3389, 5900]  # as the notes in config.ini say


def check_packaged_ports(decoy_unit):
    """The decoy, run as the unit would on the packaged config.ini, listens on
    the ports its notes name (those already taken here are left out)."""
    busy = harness.listening_ports() or set()
    ports = [p for p in PACKAGED_PORTS if p not in busy]
    proc = start_as_unit(decoy_unit, one(decoy_unit, "ExecStart").split(), subprocess.DEVNULL)
    try:
        for p in ports:
            wait_listening(p, proc)
    finally:
        assert stop(proc) == 0, "exit status after SIGTERM"
    now = harness.listening_ports() or set()
    assert not set(ports) & now, "still listening after SIGTERM"
    return len(ports)


def check_without_capability(decoy_unit, port):
    """The same start without CAP_NET_BIND_SERVICE cannot take the port:
    the capability is what makes it work."""
    plain = dict(decoy_unit, AmbientCapabilities=[])
    with Replaced(CONFIG, config_for([port])):
        proc = start_as_unit(plain, one(decoy_unit, "ExecStart").split(), subprocess.DEVNULL)
        time.sleep(1.0)
        listening = harness.listening(port)
        stop(proc)
    assert not listening, "port %d bound without the capability" % port


# --- system calls against the unit's filter ----------------------------------

_groups = {}


def syscall_group(name):
    """The system calls of a systemd filter group, nested groups expanded."""
    if name not in _groups:
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                             text=True, check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            word = line.strip()
            if not word or word.startswith("#"):
                continue
            calls |= syscall_group(word) if word.startswith("@") else {word}
        _groups[name] = calls
    return _groups[name]


def allowed_syscalls(settings):
    """What the unit's SystemCallFilter= lines leave allowed."""
    allowed = set()
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        calls = set()
        for word in value.lstrip("~").split():
            calls |= syscall_group(word) if word.startswith("@") else {word}
        allowed = allowed - calls if deny else allowed | calls
    assert allowed, "no SystemCallFilter= allow list"
    return allowed


def traced_calls(trace_path, program):
    """The system calls made, and the socket families asked for, from the
    moment program was executed (setpriv's own before it do not count), by
    every thread."""
    calls, families = set(), set()
    started = False
    with open(trace_path) as f:
        for line in f:
            m = re.match(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()", line)
            if not m:
                continue
            if not started:
                started = (m.group(3) == "execve" and line.split("(", 1)[1].startswith('"%s"' % program)
                           and line.rstrip().endswith("= 0"))
                continue
            calls.add(m.group(2) or m.group(3))
            families.update(re.findall(r"\bsocket\((AF_\w+)", line))
    assert started, program + " never started under the trace"
    return calls, families


def tracee_of(tracer, program):
    """The traced program's pid: the child of strace that runs it (strace
    forks short-lived children of its own to probe the kernel first)."""
    def child():
        for task in os.listdir("/proc/%d/task" % tracer.pid):
            with open("/proc/%d/task/%s/children" % (tracer.pid, task)) as f:
                kids = f.read().split()
            for kid in kids:
                try:
                    with open("/proc/%s/cmdline" % kid, "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                # The probes are strace itself, whose arguments name the program too.
                if args[0] in (b"setpriv", program.encode()):
                    return int(kid)
        return None
    return harness.wait_until(child, 10, "the traced program")


def check_syscalls(name, settings, argv, exercise, env=None):
    """Runs argv as the unit would under strace while exercise() drives it,
    ends it with SIGTERM (without an exercise: lets it end), and fails on any
    system call that the unit's filter would refuse (with
    SystemCallErrorNumber=EPERM: a failed call) and on any socket of a family
    that RestrictAddressFamilies= leaves out (a socket() that fails)."""
    with tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt") as trace:
        tracer = ["strace", "-f", "-qq", "-o", trace.name]
        proc = start_as_unit(settings, argv, subprocess.DEVNULL, env=env, tracer=tracer)
        program = None
        try:
            if exercise:
                program = tracee_of(proc, argv[0])
                exercise(proc)
                os.kill(program, signal.SIGTERM)
            code = proc.wait(15)
        finally:
            # A killed strace lets its tracee go on: end that one too.
            if proc.poll() is None:
                if program:
                    os.kill(program, signal.SIGKILL)
                proc.kill()
                proc.wait()
        assert code == 0, "%s ended with %d under the trace" % (name, code)
        calls, families = traced_calls(trace.name, argv[0])
        refused = calls - allowed_syscalls(settings)
    assert not refused, "%s calls what its SystemCallFilter refuses: %s" % (name, sorted(refused))
    # glibc's getaddrinfo asks the kernel for the local addresses over
    # netlink and does without them when that socket is refused.
    allowed = set(" ".join(settings.get("RestrictAddressFamilies", [])).split()) | {"AF_NETLINK"}
    assert families <= allowed, "%s opens sockets of %s beyond RestrictAddressFamilies=%s" % (
        name, sorted(families - allowed), " ".join(sorted(allowed)))


def disconnects():
    return sum(1 for r in records_after(0, strict=False) if r.kind == "disconnect")


def check_decoy_syscalls(decoy_unit, port):
    def exercise(proc):
        before = disconnects()
        wait_listening(port, proc)
        with harness.Visitor(port) as v:
            assert read_exact(v, len(harness.PROMPT_BLOCK)) == harness.PROMPT_BLOCK
            v.send(b"y")
            read_exact(v, harness.BLOCK_SIZE)
            v.half_close()
            time.sleep(0.3)
        harness.wait_until(lambda: disconnects() > before, 10, "the disconnect record")

    with Replaced(CONFIG, config_for([port])):
        check_syscalls("ExecStartPre", decoy_unit, one(decoy_unit, "ExecStartPre").split(), None)
        check_syscalls("the decoy", decoy_unit, one(decoy_unit, "ExecStart").split(), exercise)


def check_exporter_syscalls(export_unit):
    """The exporter, started by its unit's script, sends log.log's records to
    a TCP collector (a socket of the test's own) and is ended by SIGTERM."""
    received = []
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        server.settimeout(20)
        port = server.getsockname()[1]

        def collect():
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    received.append(data)

        metrics_port = harness.free_port()

        def delivered():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=5) as r:
                    page = r.read().decode()
            except OSError:
                return False
            counts = [line.split()[-1] for line in page.splitlines()
                      if line.startswith("varnholt_export_delivered_events_total ")]
            return counts and float(counts[0]) > 0

        def exercise(proc):
            harness.wait_until(lambda: received, 20, "the first message at the collector")
            harness.wait_until(delivered, 20, "delivered events on the metrics page")

        reader = threading.Thread(target=collect)
        reader.start()
        cursor = os.path.join(STATE_DIR, "export.state")
        try:
            env = export_env({"VARNHOLT_EXPORT_TO": "tcp://127.0.0.1:%d" % port,
                              "VARNHOLT_EXPORT_FORMAT": "jsonl", "VARNHOLT_EXPORT_SENSOR": "pkgtest",
                              "VARNHOLT_EXPORT_METRICS": "127.0.0.1:%d" % metrics_port})
            check_syscalls("the exporter", export_unit, one(export_unit, "ExecStart").split(), exercise, env=env)
        finally:
            server.close()
            reader.join()
            if os.path.exists(cursor):
                os.unlink(cursor)


def export_env(settings):
    """The exporter's environment: what systemd gives, plus the settings."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    env.update(settings)
    return env


def exported_events(path):
    events = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.endswith("\n"):  # the last one may be on its way
                    events.append(json.loads(line))
    return events


def check_exporter_refuses_unset(export_unit):
    env = export_env(environment_file(EXPORT_DEFAULTS))
    assert env.get("VARNHOLT_EXPORT_TO", "") == "", "packaged destination is not empty"
    # No endpoint until asked for: nothing of the service listens by default.
    assert "VARNHOLT_EXPORT_METRICS" in env and env["VARNHOLT_EXPORT_METRICS"] == "", \
        "packaged metrics setting missing or not empty"
    r = subprocess.run(setpriv_prefix(export_unit) + one(export_unit, "ExecStart").split(),
                       cwd=STATE_DIR, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=20)
    assert r.returncode != 0, "started without a destination"
    assert "set VARNHOLT_EXPORT_TO in /etc/default/varnholt-export" in r.stderr, r.stderr


def busy_rotation(decoy_unit, export_unit, ports):
    """Visitors in a loop on two ports while logrotate -f rotates twice;
    every record ends in log.log, log.log.1 or log.log.2.gz and, with the
    exporter following, every one is exported once."""
    state = tempfile.NamedTemporaryFile(prefix="logrotate-state-", delete=False).name
    events_path = os.path.join(STATE_DIR, "test-events.jsonl")
    cursor = os.path.join(STATE_DIR, "export.state")
    # Only this run's records: the earlier ones would count as visitors.
    for path in (events_path, cursor, LOG):
        if os.path.exists(path):
            os.unlink(path)
    with Replaced(CONFIG, config_for(ports)):
        decoy = start_as_unit(decoy_unit, one(decoy_unit, "ExecStart").split(), subprocess.DEVNULL)
        for p in ports:
            wait_listening(p, decoy)
        exporter = None
        if export_unit:
            text = ("VARNHOLT_EXPORT_TO=%s\nVARNHOLT_EXPORT_FORMAT=jsonl\nVARNHOLT_EXPORT_SENSOR=pkgtest\n"
                    % events_path).encode()
            with Replaced(EXPORT_DEFAULTS, text):
                env = export_env(environment_file(EXPORT_DEFAULTS))
            exporter = start_as_unit(export_unit, one(export_unit, "ExecStart").split(),
                                     subprocess.DEVNULL, env=env)
        visitors = [0]
        errors = []
        running = threading.Event()
        running.set()

        def loop(port):
            while running.is_set():
                try:
                    if visit(port) != harness.PROMPT_BLOCK:
                        errors.append("prompt not byte-exact")
                    visitors[0] += 1
                except OSError as e:
                    errors.append(str(e))
                    return

        threads = [threading.Thread(target=loop, args=(p,)) for p in ports]
        for t in threads:
            t.start()
        try:
            for _ in range(2):
                time.sleep(1.5)
                r = subprocess.run(["logrotate", "-f", "-s", state, "/etc/logrotate.d/varnholt"],
                                   capture_output=True, text=True)
                assert r.returncode == 0, "logrotate: " + r.stderr
            time.sleep(1.5)
        finally:
            running.clear()
            for t in threads:
                t.join()
        assert not errors, "visitors: %s" % errors[:3]
        # Every visitor read its prompt, so its connect record was written;
        # once the decoy has ended, nothing more is.
        assert stop(decoy) == 0, "decoy exit status after SIGTERM"
        files = [LOG, LOG + ".1", LOG + ".2.gz"]
        contents = []
        for path in files:
            assert os.path.exists(path), path + " missing after two rotations"
            assert os.stat(path).st_uid == pwd.getpwnam("varnholt").pw_uid, path + " not varnholt's"
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rb") as f:
                contents.append(f.read())
        connects = sum(1 for data in contents for r in harness.parse_log(data) if r.kind == "connect")
        assert connects == visitors[0], "%d connect records for %d visitors" % (connects, visitors[0])
        assert all(contents), "a rotated file is empty: %s" % [len(c) for c in contents]
        if exporter:
            offsets = sorted(o for data in contents for o in record_offsets(data))
            harness.wait_until(lambda: len(exported_events(events_path)) >= len(offsets), 20,
                               "%d exported events" % len(offsets))
            assert stop(exporter) == 0, "exporter exit status after SIGTERM"
            got = sorted(e["log"]["offset"] for e in exported_events(events_path))
            assert got == offsets, "exported %d events for %d records, offsets differ" % (len(got), len(offsets))
    os.unlink(state)
    return visitors[0]


# --- a fleet of sensors: the shipped rsyslog configurations and certificate helper ---

FLEET_EXAMPLES = "/usr/share/doc/varnholt/examples"


def check_fleet_examples():
    """The helper makes a CA, a collector's and a sensor's certificate; with
    the configurations' certificate paths pointed at them (and their spool
    and log paths at a temporary directory), rsyslogd -N1 accepts both."""
    helper = os.path.join(FLEET_EXAMPLES, "varnholt-fleet-certs")
    if not os.access(helper, os.X_OK):
        raise AssertionError(helper + " is not installed as a program")
    rsyslogd = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
    work = tempfile.mkdtemp(prefix="varnholt-fleet-package-")
    try:
        pki = os.path.join(work, "fleet")
        env = dict(os.environ, FLEET_DIR=pki)
        for args in (["ca"], ["collector", "collector-1.example.net"],
                     ["sensor", "sensor-01.example.net"]):
            subprocess.run([helper, "-d", pki] + args, env=env, check=True,
                           capture_output=True, timeout=60)
        for ext in ("pem", "key"):
            shutil.copy(os.path.join(pki, "collector-1.example.net." + ext),
                        os.path.join(pki, "collector." + ext))
        for name in ("rsyslog-sensor.conf", "rsyslog-collector.conf"):
            with open(os.path.join(FLEET_EXAMPLES, name)) as f:
                text = f.read()
            for old, new in (("/etc/varnholt/fleet", pki), ("/var/spool/rsyslog", work),
                             ("/var/log/varnholt", work)):
                text = text.replace(old, new)
            conf = os.path.join(work, name)
            with open(conf, "w") as f:
                f.write(text)
            if not os.path.exists(rsyslogd):
                continue  # the files are there; rsyslog is not installed to judge them
            r = subprocess.run([rsyslogd, "-N1", "-f", conf], capture_output=True, timeout=60)
            said = (r.stdout + r.stderr).decode("utf-8", "replace")
            if r.returncode != 0 or "error" in said.lower():
                raise AssertionError("rsyslogd -N1 %s: %s" % (name, said))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- the scan watcher's records, carried -----------------------------------

SCAN_DIR = "/var/lib/varnholt-scan"
SCANS = os.path.join(SCAN_DIR, "scans.jsonl")
SCAN_RECORD = {
    "@timestamp": "2026-12-21T02:16:39+08:00",
    "event": {"kind": "event", "category": ["network", "intrusion_detection"], "type": ["info"],
              "action": "scan", "dataset": "varnholt.scan"},
    "source": {"ip": "198.51.100.23"}, "destination": {"port": 21},
    "observer": {"hostname": "sensor1", "type": "honeypot", "product": "Varnholt", "version": "1.0"},
    "varnholt": {"scan": {"ports": [21, 22, 23], "kind": ["syn"], "probes": 3,
                          "first": "2026-12-21T02:16:39+08:00", "last": "2026-12-21T02:16:40+08:00",
                          "sources": 1, "verified": False},
                 "watcher": {"lost": 0, "merged": 0, "limited": 0}},
    "message": "Scan from 198.51.100.23: 3 probes to 3 ports (syn); unverified source"}


def unit_prefix(settings):
    """setpriv for a unit as systemd runs it: with PrivateUsers=yes only the
    unit's own user and group count (no supplementary group)."""
    prefix = setpriv_prefix(settings)
    if settings.get("PrivateUsers") == ["yes"]:
        prefix[prefix.index("--init-groups")] = "--clear-groups"
    return prefix


def exec_condition(settings, env):
    """The exit status of the unit's ExecCondition= under env (systemd's $$
    is a plain $ to the shell)."""
    argv = shlex.split(one(settings, "ExecCondition").replace("$$", "$"))
    return subprocess.run(unit_prefix(settings) + argv, cwd=one(settings, "WorkingDirectory"), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20).returncode


def check_scans_carried():
    """The watcher's file as its unit leaves it (StateDirectory= owned by
    its User= and Group=, its UMask=), then the SIEM exporter's instance
    for it and the report's daily run, each as its unit runs them: both
    read it, with cursors of their own."""
    scan_unit = unit("varnholt-scan.service")
    export_unit = unit("varnholt-export.service")
    carry_unit = unit("varnholt-export-scans.service")
    report_unit = unit("varnholt-report.service")
    # The instance is the service, on another file: the same user, settings
    # and sandbox.
    differ = sorted(k for k in set(export_unit) | set(carry_unit)
                    if k not in ("ExecStart", "ExecCondition") and export_unit.get(k) != carry_unit.get(k))
    assert not differ, "varnholt-export-scans.service differs from varnholt-export.service in " + ", ".join(differ)
    user, group = one(scan_unit, "User"), one(scan_unit, "Group")
    assert group == one(carry_unit, "Group") == one(report_unit, "Group"), \
        "the watcher's group %s is not the readers' primary group" % group
    rotate = open("/etc/logrotate.d/varnholt").read()
    assert re.search(r"%s \{[^}]*\bsu %s %s\n" % (re.escape(SCANS), user, group), rotate), \
        "logrotate's su for scans.jsonl is not the watcher's user and group"
    assert not os.path.exists(SCAN_DIR), SCAN_DIR + " exists before the watcher ran"
    out = os.path.join(STATE_DIR, "scans-exported.jsonl")
    cursors = [os.path.join(STATE_DIR, n) for n in ("export.state", "export-scans.state")]
    page = os.path.join(STATE_DIR, "report.html")
    try:
        os.mkdir(SCAN_DIR)
        shutil.chown(SCAN_DIR, user, group)
        os.chmod(SCAN_DIR, int(one(scan_unit, "StateDirectoryMode"), 8))
        line = json.dumps(SCAN_RECORD, separators=(",", ":")) + "\n"
        # A stand-in for the watcher's append: its user, group and umask.
        writer = start_as_unit(scan_unit, ["sh", "-c", "printf '%s' \"$1\" >> " + SCANS, "-", line],
                               subprocess.DEVNULL)
        assert writer.wait(20) == 0, "the watcher's user could not write " + SCANS
        modes = {p: "%s:%s %o" % (pwd.getpwuid(os.stat(p).st_uid).pw_name, grp.getgrgid(os.stat(p).st_gid).gr_name,
                                  os.stat(p).st_mode & 0o7777) for p in (SCAN_DIR, SCANS)}
        assert modes == {SCAN_DIR: "%s:%s 750" % (user, group), SCANS: "%s:%s 640" % (user, group)}, modes

        env = export_env(environment_file(EXPORT_DEFAULTS))
        assert exec_condition(carry_unit, env) not in (0, 255), "the instance would run with no destination"
        env.update({"VARNHOLT_EXPORT_TO": out, "VARNHOLT_EXPORT_SENSOR": "pkgtest"})
        assert exec_condition(carry_unit, env) == 0, "the instance would not run with a destination"
        with tempfile.TemporaryFile() as said:
            proc = subprocess.Popen(unit_prefix(carry_unit) + one(carry_unit, "ExecStart").split(),
                                    cwd=STATE_DIR, env=env, stdin=subprocess.DEVNULL, stdout=said,
                                    stderr=subprocess.STDOUT, umask=0o027)
            started.append(proc)
            try:
                harness.wait_until(lambda: exported_events(out), 20, "the scan at the destination")
            finally:
                status = stop(proc)
        events = exported_events(out)
        assert [(e["event"]["action"], e["source"]["ip"]) for e in events] == [("scan", "198.51.100.23")], events
        assert status == 0, "exit %d" % status
        assert os.path.exists(cursors[1]) and not os.path.exists(cursors[0]), \
            "cursors: %s" % [c for c in cursors if os.path.exists(c)]

        argv = one(report_unit, "ExecStart").split()
        r = subprocess.run(unit_prefix(report_unit) + argv, cwd=STATE_DIR, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, umask=int(one(report_unit, "UMask"), 8), timeout=60,
                           env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        assert r.returncode == 0, r.stderr
        text = open(page, encoding="utf-8").read()
        assert "198.51.100.23" in text and "Scans" in text, "the page has no scans section"
    finally:
        for path in [out, page] + cursors:
            if os.path.exists(path):
                os.unlink(path)
        shutil.rmtree(SCAN_DIR, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        print("installed package: not root, skipped")
        return 0
    decoy_unit = unit("varnholt.service")
    with_export = os.path.exists(EXPORTER)
    export_unit = unit("varnholt-export.service") if with_export else None
    try:
        check("fleet examples: varnholt-fleet-certs makes a CA and certificates; "
              "rsyslog-sensor.conf and rsyslog-collector.conf pass rsyslogd -N1 with them",
              check_fleet_examples)
        check("ExecStartPre refuses console flag 0 with the fix in its message; the packaged "
              "config.ini passes", lambda: check_console_flag_refused(decoy_unit))
        check("the packaged config.ini makes the decoy listen on %s, as its notes say"
              % ", ".join(map(str, PACKAGED_PORTS)), lambda: check_packaged_ports(decoy_unit))
        port = low_port()
        high = harness.free_port()
        check("decoy run as the unit would (user varnholt, CAP_NET_BIND_SERVICE only, in %s, "
              "stdin /dev/null) binds port %d, serves the Telnet prompt byte-exact through the "
              "dangling Message.ini link and Message.ini once it exists, appends to log.log, "
              "UTF-8 console lines, exit 0 on SIGTERM" % (STATE_DIR, port),
              lambda: run_decoy_as_unit(decoy_unit, port, high))
        check("every system call and socket family of the decoy and of ExecStartPre (start, a "
              "Telnet visitor with its disconnect record, SIGTERM) is allowed by the unit's "
              "SystemCallFilter and RestrictAddressFamilies",
              lambda: check_decoy_syscalls(decoy_unit, port))
        check("without CAP_NET_BIND_SERVICE the same start cannot bind port %d" % port,
              lambda: check_without_capability(decoy_unit, port))
        if with_export:
            check("exporter's start refuses an unset VARNHOLT_EXPORT_TO with the fix in its message; "
                  "the packaged VARNHOLT_EXPORT_METRICS is there and empty",
                  lambda: check_exporter_refuses_unset(export_unit))
        if with_export:
            check("every system call and socket family of the exporter and its start script "
                  "(following log.log, sending to a TCP collector, serving VARNHOLT_EXPORT_METRICS, "
                  "SIGTERM) is allowed by its "
                  "unit's SystemCallFilter and RestrictAddressFamilies",
                  lambda: check_exporter_syscalls(export_unit))
        if with_export and os.path.exists(os.path.join(UNIT_DIR, "varnholt-export-scans.service")):
            check("the scan watcher's scans.jsonl as its unit leaves it (varnholt-scan:varnholt, 0750 "
                  "directory, 0640 file; logrotate's su the same): varnholt-export-scans.service, its "
                  "sandbox that of varnholt-export.service, runs only with a destination and, as its "
                  "unit runs it (user varnholt, no supplementary group as under PrivateUsers=), "
                  "forwards the scan with a cursor of its own; the report's daily run shows it",
                  check_scans_carried)
        what = ("two forced logrotate runs (the installed file, su varnholt) under visitors in a "
                "loop: every record is in log.log, log.log.1 or log.log.2.gz")
        if with_export:
            what += ", and the following exporter (run as its unit would) exported each once"
        check(what, lambda: busy_rotation(decoy_unit, export_unit, harness.free_ports(2)))
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return checks.failures


if __name__ == "__main__":
    sys.exit(main())
