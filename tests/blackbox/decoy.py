"""The decoy as a process: config.ini text, a run in a fresh temporary
directory, its console and files, and ending it and any background copy by
process id."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from netinfo import is_zombie, pid_gone
from ports import listening
from records import parse_console, parse_log, kinds
from target import (CONSOLE_ENCODING, CONSOLE_ENDL, EXIT_TIMEOUT, IO_TIMEOUT, POLL, RUNNER,
                    RUNNER_START_ATTEMPTS, START_TIMEOUT, program, wait_until)

ESC = b"\x1b"

LISTENING_LINE = "Listening..........."


def config_text(ports=(), console="1", alarm="0"):
    """config.ini text: console flag at position 11, alarm flag at 19, the
    port list from 26, each entry followed by '-'. Entries may be numbers or
    raw text."""
    head = "config.ini " + console + " alarm " + alarm + " ports"
    assert len(head) == 26 and head[11] == console and head[19] == alarm
    return (head + "".join("%s-" % p for p in ports)).encode("ascii")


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
                if os.readlink("/proc/%s/cwd" % entry) == real and not is_zombie(int(entry)):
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
