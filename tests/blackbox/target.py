"""What the black-box tests run against, and how long they wait.

Environment:
  VARNHOLT_BIN         the program
  VARNHOLT_SHORT_BIN   the same program with short client waits (2 s answer
                       and final read, 3 s hold after the final read)
  VARNHOLT_RUNNER      optional prefix command, e.g. "wine" for a .exe
  VARNHOLT_TARGET      "posix" (default) or "windows"
"""

import os
import shlex
import subprocess
import time
import unittest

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

# Console text is UTF-8 on POSIX and GBK on Windows; log.log and the network
# are GBK everywhere.
CONSOLE_ENCODING = "gbk" if WINDOWS else "utf-8"
# A console line end (std::endl), and what a record's own CR LF becomes on
# the console: text-mode output on Windows turns each LF into CR LF.
CONSOLE_ENDL = "\r\n" if WINDOWS else "\n"
CONSOLE_RECORD_NL = "\r\r\n" if WINDOWS else "\r\n"
# In log.log each LF of a record is stored as CR LF.
LOG_RECORD_NL = "\r\r\n"


def posix_only(reason):
    """Skips a case whose meaning exists only on POSIX."""
    return unittest.skipIf(WINDOWS, "POSIX only: " + reason)


def program(short_waits=False):
    name = "VARNHOLT_SHORT_BIN" if short_waits else "VARNHOLT_BIN"
    path = os.environ.get(name)
    if not path:
        raise RuntimeError(name + " is not set: point it at the built program")
    return RUNNER + [path]


def redirected_stdin(command, path):
    """The command and the standard input to start it with (a file for the
    caller to close, or DEVNULL) so that the program reads the file at path
    as with `< path`. Under Wine, Windows' own cmd opens the file: a
    descriptor handed over from Linux carries no volume, so the program
    could not tell which file it reads. No blank in the paths, then."""
    if not RUNNER:
        return command, open(path, "rb")

    def windows(p):
        return subprocess.check_output(["winepath", "-w", p], text=True).strip()

    exe, args = command[len(RUNNER)], command[len(RUNNER) + 1:]
    line = subprocess.list2cmdline([windows(exe)] + args) + " < " + windows(os.path.abspath(path))
    return RUNNER + ["cmd", "/c", line], subprocess.DEVNULL


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL)
