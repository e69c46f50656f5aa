"""What each destination of varnholt-export promises, against collectors and
files that misbehave: plain-TCP collectors that talk, reset or read late,
RELP collectors that make slow progress or flood frames that answer
nothing, a --to file whose last line is someone else's, a link planted at
the state file's temporary name, and a host name full of control bytes.

The collectors are small scripted ones on loopback, written here: the
faults they play are ones a real collector shows only by accident.

Environment: VARNHOLT_EXPORT_BIN (the exporter), see export_harness.py."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import export_harness as x
import harness as h

WAIT = 60.0 if h.RUNNER else 30.0


class Collector:
    """Listens on a free loopback port; serve(conn, received) plays one
    connection in a thread of its own, appending what it reads to received
    (a bytearray). connections counts the accepted ones."""

    def __init__(self, serve):
        self.serve = serve
        self.port = h.free_port()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.lock = threading.Lock()
        self.received = []
        self.connections = 0
        self.stopping = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            received = bytearray()
            with self.lock:
                self.connections += 1
                self.received.append(received)
            t = threading.Thread(target=self._play, args=(conn, received), daemon=True)
            t.start()
            self.threads.append(t)

    def _play(self, conn, received):
        try:
            self.serve(conn, received)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.acceptor.join(5)
        self.listener.close()
        for t in self.threads:
            t.join(10)

    def bytes_in(self):
        with self.lock:
            return [bytes(r) for r in self.received]


def read_to_end(conn, received, timeout=10.0):
    conn.settimeout(timeout)
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        received.extend(chunk)


def octet_counted_offsets(data):
    """The log offsets of the whole octet-counted messages in data."""
    offsets = []
    while data:
        space = data.find(b" ")
        if space <= 0:
            break
        size = int(data[:space])
        message = data[space + 1:space + 1 + size]
        if len(message) < size:
            break
        offsets.append(json.loads(message[message.index(b"{"):])["log"]["offset"])
        data = data[space + 1 + size:]
    return offsets


def write_log(work, count, start=(2026, 1, 5, 7, 3, 9)):
    data, offsets = x.log_with_offsets(x.sample_records(count, start=start))
    with open(os.path.join(work, "log.log"), "wb") as f:
        f.write(data)
    return data, offsets


def saved_offset(work, name="state"):
    try:
        with open(os.path.join(work, name), "rb") as f:
            return json.loads(f.read())["offset"]
    except FileNotFoundError:
        return None


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="varnholt-export-transports-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def collector(self, serve):
        c = Collector(serve)
        self.addCleanup(c.stop)
        return c


class PlainTcp(Work):
    """Delivered means the collector read it all: only its orderly close
    after our end of stream says so."""

    def test_a_collector_that_answers_a_byte_and_closes_misses_no_later_batch(self):
        def talker(conn, received):
            conn.settimeout(10)
            chunk = conn.recv(65536)
            received.extend(chunk)
            conn.sendall(b"x")

        c = self.collector(talker)
        data, offsets = write_log(self.work, 5)
        # Two events first, three more once they are in.
        with open(os.path.join(self.work, "log.log"), "wb") as f:
            f.write(data[:offsets[2]])
        with x.Follower(["--state", "state", "--to", "tcp://127.0.0.1:%d" % c.port, "log.log"],
                        self.work) as follower:
            self.addCleanup(follower.remove_stderr)

            def arrived(count):
                got = set()
                for r in c.bytes_in():
                    got.update(octet_counted_offsets(r))
                return got if len(got) >= count else None
            h.wait_until(lambda: arrived(2), WAIT, "the first two events")
            time.sleep(0.3)
            x.append(os.path.join(self.work, "log.log"), data[offsets[2]:])
            got = h.wait_until(lambda: arrived(5), WAIT, "all five events")
            self.assertEqual(got, set(offsets))
            h.wait_until(lambda: saved_offset(self.work) == len(data), WAIT, "the cursor at the end")
            if not h.WINDOWS:  # Wine passes no stop signal on
                self.assertEqual(follower.stop(), 0, follower.stderr_text())

    # Wine reads an end of stream after a reset that came before the read,
    # so there a reset can pass for an orderly close.
    @h.posix_only("a reset told from an orderly close (Wine may read an end of stream)")
    def test_a_collector_that_resets_gets_nothing_counted(self):
        def resetter(conn, received):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        c = self.collector(resetter)
        data, offsets = write_log(self.work, 1000)
        code, _, err = x.run(["--state", "state", "--to", "tcp://127.0.0.1:%d" % c.port,
                              "log.log"], self.work)
        self.assertEqual(code, 1, err)
        self.assertIn("syslog over TCP", err)
        self.assertIn(saved_offset(self.work), (None, 0))

        # Once the collector reads, the same events go out in full.
        good = self.collector(read_to_end)
        code, _, err = x.run(["--state", "state", "--to", "tcp://127.0.0.1:%d" % good.port,
                              "log.log"], self.work)
        self.assertEqual(code, 0, err)
        good.stop()
        got = [o for r in good.bytes_in() for o in octet_counted_offsets(r)]
        self.assertEqual(sorted(got), offsets)
        self.assertEqual(saved_offset(self.work), len(data))

    def test_a_collector_that_talks_first_and_reads_late_gets_every_event(self):
        def late(conn, received):
            conn.sendall(b"hello there\r\n")
            time.sleep(1.5)
            read_to_end(conn, received)

        c = self.collector(late)
        data, offsets = write_log(self.work, 1000)
        code, _, err = x.run(["--state", "state", "--to", "tcp://127.0.0.1:%d" % c.port,
                              "log.log"], self.work)
        self.assertEqual(code, 0, err)
        c.stop()
        got = [o for r in c.bytes_in() for o in octet_counted_offsets(r)]
        self.assertEqual(sorted(got), offsets)
        self.assertEqual(saved_offset(self.work), len(data))


def relp_frames(buffer):
    """Whole RELP frames at the start of buffer (a bytearray, consumed):
    [(txnr, command, data)]."""
    frames = []
    while True:
        parts = bytes(buffer[:64]).split(b" ", 3)
        if len(parts) < 3:
            return frames
        txnr, command, rest = parts[0], parts[1], b" ".join(parts[2:])
        digits = rest.split(b"\n", 1)[0].split(b" ", 1)[0]
        if not digits.isdigit():
            return frames
        size = int(digits)
        head = len(txnr) + 1 + len(command) + 1 + len(digits)
        start = head + (1 if size > 0 else 0)
        end = start + size
        if len(buffer) < end + 1:
            return frames
        frames.append((int(txnr), command.decode(), bytes(buffer[start:end])))
        del buffer[:end + 1]


def relp_frame(txnr, command, data=b""):
    return b"%d %s %d%s\n" % (txnr, command.encode(), len(data), (b" " + data) if data else b"")


def relp_collector(on_syslog):
    """A RELP collector: answers open and close as rsyslog does, and each
    syslog frame with what on_syslog(conn, txnr, index) sends (index counts
    the syslog frames of the connection from 0)."""
    def serve(conn, received):
        conn.settimeout(30)
        buffer = bytearray()
        index = 0
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            received.extend(chunk)
            buffer.extend(chunk)
            for txnr, command, data in relp_frames(buffer):
                if command == "open":
                    conn.sendall(relp_frame(txnr, "rsp", b"200 OK\nrelp_version=0\ncommands=syslog"))
                elif command == "close":
                    conn.sendall(relp_frame(txnr, "rsp") + relp_frame(0, "serverclose"))
                    return
                elif command == "syslog":
                    if not on_syslog(conn, txnr, index):
                        return
                    index += 1
    return serve


class Relp(Work):

    @h.posix_only("stop signals (Wine does not pass them on as console events)")
    def test_a_stop_ends_a_slow_session_with_the_cursor_at_the_acknowledged_prefix(self):
        # Every event is acknowledged, slowly, except the fifth: the session
        # makes progress without end and only a stop ends it.
        def slow(conn, txnr, index):
            time.sleep(0.02)
            if index != 4:
                conn.sendall(relp_frame(txnr, "rsp", b"200 OK"))
            return True

        c = self.collector(relp_collector(slow))
        data, offsets = write_log(self.work, 3000)
        follower = x.Follower(["--state", "state", "--to", "relp://127.0.0.1:%d" % c.port,
                               "log.log"], self.work, follow=False)
        follower.start()
        self.addCleanup(follower.kill)
        self.addCleanup(follower.remove_stderr)
        h.wait_until(lambda: sum(len(r) for r in c.bytes_in()) > 0, WAIT, "the session")
        time.sleep(2.0)
        self.assertTrue(follower.alive(), follower.stderr_text())
        code = follower.stop()  # fails unless it ends in time
        self.assertEqual(code, 0, follower.stderr_text())  # a stop is a stop, not a failure
        self.assertEqual(saved_offset(self.work), offsets[4], follower.stderr_text())

    def test_a_flood_of_frames_that_answer_nothing_is_a_protocol_error(self):
        sent = []

        def flood(conn, txnr, index):
            hint = relp_frame(77, "hint", b"x" * 1000) * 64
            total = 0
            try:
                while total < 512 * 1024 * 1024:
                    conn.sendall(hint)
                    total += len(hint)
            except OSError:
                pass
            sent.append(total)
            return False

        c = self.collector(relp_collector(flood))
        write_log(self.work, 10)
        code, _, err = x.run(["--state", "state", "--to", "relp://127.0.0.1:%d" % c.port,
                              "log.log"], self.work)
        self.assertEqual(code, 1, err)
        self.assertIn("answer nothing of ours", err)
        c.stop()
        # The session was given up after a bounded amount, not read on and
        # on: what the collector could push is what the socket buffers hold.
        self.assertLess(sum(sent), 64 * 1024 * 1024, sent)
        self.assertIn(saved_offset(self.work), (None, 0))


# Run inside a network and mount namespace of its own: loopback up, and the
# resolver pointed at a name server on 127.0.0.1 that reads every query and
# answers none (glibc would wait 60 s for it). Runs each scenario of argv[1]
# (JSON: args, and whether to send SIGTERM once a query came) and prints
# each outcome as JSON.
SILENT_RESOLVER = r"""
import json, os, signal, socket, subprocess, sys, tempfile, threading, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
etc = tempfile.mkdtemp()
for name, text in (("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"),
                   ("nsswitch.conf", "hosts: files dns\n")):
    with open(os.path.join(etc, name), "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", os.path.join(etc, name), "/etc/" + name], check=True)
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
queries = []
threading.Thread(target=lambda: [queries.append(server.recvfrom(4096)) for _ in iter(int, 1)],
                 daemon=True).start()
exporter, cwd, scenarios = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
for scenario in scenarios:
    before = len(queries)
    err = tempfile.TemporaryFile()
    proc = subprocess.Popen([exporter] + scenario["args"], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    outcome = {"args": scenario["args"]}
    if scenario["stop"]:
        end = time.monotonic() + 20
        while len(queries) == before and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
    try:
        outcome["code"] = proc.wait(15 if scenario["stop"] else 30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        outcome["code"] = "still running"
    outcome["queries"] = len(queries) - before
    err.seek(0)
    outcome["stderr"] = err.read().decode("utf-8", "replace")
    print(json.dumps(outcome), flush=True)
"""


@h.posix_only("the resolver is set up in a Linux namespace")
class SilentResolver(Work):
    """A name server that never answers: every lookup ends with the time
    limit of what it is for, and at a stop."""

    def run_scenarios(self, scenarios):
        if not shutil.which("unshare") or not shutil.which("ip"):
            self.skipTest("unshare or ip is missing")
        prefix = ["unshare", "--net", "--mount"] if os.geteuid() == 0 else \
            ["unshare", "--user", "--map-root-user", "--net", "--mount"]
        probe = subprocess.run(prefix + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a namespace: " + probe.stderr.decode().strip())
        result = subprocess.run(prefix + [sys.executable, "-c", SILENT_RESOLVER,
                                          x.exporter()[-1], self.work, json.dumps(scenarios)],
                                capture_output=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return [json.loads(line) for line in result.stdout.decode().splitlines()]

    def test_a_lookup_ends_with_the_connect_limit_and_at_a_stop(self):
        write_log(self.work, 1)
        scenarios = [{"args": ["--to", to, "log.log"], "stop": False}
                     for to in ("tcp://never.example:514", "relp://never.example:2514",
                                "udp://never.example:514", "alertmanager://never.example:9093")]
        scenarios += [{"args": ["--follow", "--to", to, "log.log"], "stop": True}
                      for to in ("tcp://never.example:514", "alertmanager://never.example:9093")]
        scenarios.append({"args": ["--metrics", "never.example:9470", "--to", "out.jsonl",
                                   "log.log"], "stop": False})
        outcomes = self.run_scenarios(scenarios)
        self.assertEqual(len(outcomes), len(scenarios))
        expected = [1, 1, 1, 1, 0, 0, 2]
        for outcome, code in zip(outcomes, expected):
            with self.subTest(args=outcome["args"]):
                # The lookup went to the silent server, and did not hold the
                # exporter for the resolver's own 60 s.
                self.assertGreater(outcome["queries"], 0, outcome)
                self.assertEqual(outcome["code"], code, outcome)
                if code != 0:
                    self.assertIn("cannot resolve never.example: no answer in time",
                                  outcome["stderr"])


class ToFile(Work):

    def run_to(self, fmt, before):
        data, _ = write_log(self.work, 2)
        path = os.path.join(self.work, "out")
        with open(path, "wb") as f:
            f.write(before)
        code, _, err = x.run(["--format", fmt, "--to", "out", "log.log"], self.work)
        self.assertEqual(code, 0, err)
        return x.read_bytes(path), err

    def test_someone_elses_last_line_is_kept(self):
        out, err = self.run_to("jsonl", b"header\nsomeone else")
        self.assertTrue(out.startswith(b"header\nsomeone else\n{\"@timestamp\":"), out[:80])
        self.assertEqual(len(out.split(b"\n")), 5, out)
        self.assertIn("not one of ours: kept", err)

    def test_a_csv_row_cut_after_a_quoted_newline_is_removed(self):
        # As a run killed inside a row whose sensor held a line end left it.
        header = b"timestamp,action,source_ip,destination_port,sensor,offset\r\n"
        cut = b"2026-01-05T07:03:09+01:00,connect,192.0.0.1,23,\"sen\n"
        out, err = self.run_to("csv", header + cut)
        self.assertTrue(out.startswith(header + b"2026-01-05T07:03:09"), out[:120])
        self.assertNotIn(b"\"sen\n", out)
        self.assertEqual(out.count(b"\r\n"), 3, out)
        self.assertIn("removed %d bytes" % len(cut), err)


class StateFile(Work):

    @unittest.skipIf(h.WINDOWS, "symbolic links need a privilege on Windows")
    def test_a_link_at_the_temporary_name_is_not_followed(self):
        data, _ = write_log(self.work, 4)
        victim = os.path.join(self.work, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        os.symlink(victim, os.path.join(self.work, "state.tmp"))
        code, _, err = x.run(["--state", "state", "--to", "out", "log.log"], self.work)
        self.assertEqual(code, 0, err)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        self.assertEqual(saved_offset(self.work), len(data))


class HostName(Work):
    """The host name as the default sensor, cleaned as --sensor is: the name
    is set in a UTS namespace of the exporter's own."""

    NAME = b"h\x1b[31m\t\x07\xff\"o,s|t=e"

    def setUp(self):
        super().setUp()
        if h.RUNNER or shutil.which("unshare") is None:
            self.skipTest("needs Linux's unshare to give the exporter a host name of its own")

    def exported(self, fmt):
        unshare = shutil.which("unshare")
        user_ns = [] if os.geteuid() == 0 else ["-r"]
        setter = ("import os, socket, sys; socket.sethostname(bytes.fromhex(sys.argv[1])); "
                  "os.execv(sys.argv[2], sys.argv[2:])")
        argv = [unshare, "-u"] + user_ns + [sys.executable, "-c", setter, self.NAME.hex()]
        argv += x.exporter() + ["--format", fmt, "log.log"]
        r = subprocess.run(argv, cwd=self.work, capture_output=True, timeout=WAIT)
        if r.returncode != 0 and b"varnholt-export" not in r.stderr:
            self.skipTest("cannot set a host name here: %s"
                          % r.stderr.decode("utf-8", "replace").strip()[:200])
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_a_crafted_host_name_reaches_no_format_raw(self):
        write_log(self.work, 2)
        for fmt in ("jsonl", "csv", "cef"):
            with self.subTest(format=fmt):
                out = self.exported(fmt)
                text = out.decode("utf-8")  # valid UTF-8 throughout
                lines = text.replace("\r\n", "\n").split("\n")[:-1]
                self.assertEqual(len(lines), 3 if fmt == "csv" else 2, text)
                for line in lines:
                    self.assertFalse([c for c in line if ord(c) < 0x20 or ord(c) == 0x7f], line)
                if fmt == "jsonl":
                    names = {json.loads(line)["observer"]["hostname"] for line in lines}
                    self.assertEqual(names, {"h\ufffd[31m\ufffd\ufffd\ufffd\"o,s|t=e"})


if __name__ == "__main__":
    unittest.main()
