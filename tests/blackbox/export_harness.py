"""Helpers for the exporter's black-box tests: runs varnholt-export in a
directory of its own (or the decoy's), writes log.log files from records,
and reads what the exporter delivered.

Environment (besides harness.py's):
  VARNHOLT_EXPORT_BIN   the exporter (varnholt-export, or the .exe under Wine)
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from datetime import datetime

import harness as h

try:
    from zoneinfo import ZoneInfo
except ImportError:  # Python before 3.9
    ZoneInfo = None

EXPORT_TIMEOUT = 120.0 if h.RUNNER else 30.0


def exporter():
    path = os.environ.get("VARNHOLT_EXPORT_BIN")
    if not path:
        raise RuntimeError("VARNHOLT_EXPORT_BIN is not set: point it at the built exporter")
    return h.RUNNER + [path]


def environment(tz=None):
    env = dict(os.environ)
    if h.RUNNER:
        env.setdefault("WINEDEBUG", "-all")
    if tz is not None:
        env["TZ"] = tz
    return env


def run(args, cwd, tz=None, timeout=EXPORT_TIMEOUT, stdin_bytes=None, stdin_path=None):
    """Runs the exporter to its end; returns (exit code, stdout bytes,
    stderr text). Output goes through files: under Wine, helper processes
    that Wine starts would hold a pipe open. stdin_bytes, when given, is
    written into a pipe on standard input, as zcat would; stdin_path is a
    file on standard input, as with <."""
    command = exporter() + list(args)
    stdin = subprocess.DEVNULL if stdin_bytes is None else subprocess.PIPE
    if stdin_path:
        command, stdin = h.redirected_stdin(command, stdin_path)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            proc = subprocess.Popen(command, cwd=cwd, stdin=stdin, stdout=out, stderr=err,
                                    env=environment(tz))
        finally:
            if hasattr(stdin, "close"):
                stdin.close()
        if stdin_bytes is not None:
            try:
                proc.stdin.write(stdin_bytes)
            except BrokenPipeError:
                pass
            proc.stdin.close()
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("exporter still running after %.0f s: %s" % (timeout, args))
        out.seek(0)
        err.seek(0)
        return code, out.read(), err.read().decode("utf-8", "replace")


class Follower:
    """varnholt-export --follow in the background, ended by its id (with
    follow=False a plain run in the background)."""

    def __init__(self, args, cwd, tz=None, follow=True):
        self.args = (["--follow"] if follow else []) + list(args)
        self.cwd = cwd
        self.tz = tz
        self.proc = None
        self.err_path = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()

    def start(self):
        fd, self.err_path = tempfile.mkstemp(prefix="varnholt-export-err-")
        os.close(fd)
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(exporter() + self.args, cwd=self.cwd,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, env=environment(self.tz))
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=h.EXIT_TIMEOUT):
        """A stop request; returns the exit code."""
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("exporter did not stop within %.0f s after %s" % (timeout, sig))

    def kill(self):
        """Ends it at once, as a crash would (SIGKILL; TerminateProcess under Wine)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr_text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def remove_stderr(self):
        if self.err_path:
            os.remove(self.err_path)


# --- logs --------------------------------------------------------------------


def record_bytes(record):
    return h.log_bytes_of([record])


def log_with_offsets(records):
    """The bytes of log.log for records, and each record's offset."""
    data = b""
    offsets = []
    for r in records:
        offsets.append(len(data))
        data += record_bytes(r)
    return data, offsets


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def sample_records(count, start=(2026, 1, 5, 7, 3, 9), port=23):
    """count records, connect and disconnect in turn, a second apart."""
    records = []
    y, mo, d, hh, mm, ss = start
    for i in range(count):
        stamp = (y, mo, d, hh, mm, (ss + i) % 60)
        addr = "192.0.%d.%d" % (i // 250 % 256, i % 250 + 1)
        if i % 2 == 0:
            records.append(h.Record("connect", addr, port + i % 7, stamp))
        else:
            records.append(h.Record("disconnect", addr, None, stamp))
    return records


def message_of(record):
    """The record's text as the message field carries it."""
    return h.record_text(record).strip("\r\n")


# --- what arrived ----------------------------------------------------------------


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def json_lines(path):
    """The events of a JSON-lines file; only whole lines count."""
    data = read_bytes(path)
    lines = data.split(b"\n")
    return [json.loads(line) for line in lines[:-1]]


def wait_events(path, count, timeout=h.IO_TIMEOUT * 3):
    def enough():
        events = json_lines(path)
        return events if len(events) >= count else None
    return h.wait_until(enough, timeout, "%d events in %s" % (count, path))


def jq_available():
    return shutil.which("jq") is not None


def jq(filter_text, path):
    """jq's compact output of filter over a JSON-lines file, one value per
    line; fails when a line does not parse."""
    result = subprocess.run(["jq", "-c", filter_text, path], capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("jq failed on %s: %s" % (path, result.stderr.decode()))
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def zone(name):
    if ZoneInfo is None:
        return None
    try:
        return ZoneInfo(name)
    except Exception:
        return None


def rfc3339(stamp, tz):
    """The record's local time with the offset that tz has then."""
    when = datetime(*stamp, tzinfo=tz)
    return when.isoformat()


def epoch_ms(stamp, tz):
    return int(datetime(*stamp, tzinfo=tz).timestamp()) * 1000


def wait_for(predicate, what, timeout=h.IO_TIMEOUT * 3):
    return h.wait_until(predicate, timeout, what)


def pause(seconds):
    time.sleep(seconds)
