"""varnholt-export --follow: appends, a LOG that does not exist yet, a
record still being written, rename rotation, copytruncate, a destination
that fails for a while, stop signals, and kill -9 with a restart, with the
real decoy under load where it counts.

VARNHOLT_EXPORT_VISITORS scales the load (default 1200, 300 under Wine)."""

import json
import os
import random
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

import export_harness as x
import harness as h

VISITORS = int(os.environ.get("VARNHOLT_EXPORT_VISITORS", "300" if h.RUNNER else "1200"))
WAIT = 60.0 if h.RUNNER else 30.0


class Load:
    """Visitors on the decoy's ports from a few threads: most connect and
    leave at once (a connect record), some take the welcome and close first
    (a disconnect record too). Visits start only up to the number allowed,
    so a test decides which visits come after an event of its own (a
    rotation), whatever the machine's speed."""

    def __init__(self, ports, workers=6):
        self.ports = ports
        self.workers = workers
        self.cond = threading.Condition()
        self.started = 0
        self.ended = 0
        self.limit = 0
        self.done = False
        self.threads = []

    def _visit(self, rng):
        port = rng.choice(self.ports)
        if rng.random() < 0.2:
            h.welcome(port, close_first=True)
        else:
            with h.Visitor(port) as v:
                v.recv_exact(h.BLOCK_SIZE)

    def _work(self, i):
        rng = random.Random(i)
        while True:
            with self.cond:
                self.cond.wait_for(lambda: self.done or self.started < self.limit)
                if self.done:
                    return
                self.started += 1
            try:
                self._visit(rng)
            except (OSError, AssertionError):
                pass  # the record, if any, is what counts
            with self.cond:
                self.ended += 1
                self.cond.notify_all()

    def run(self, count):
        self.limit = count
        self.threads = [threading.Thread(target=self._work, args=(i,), daemon=True)
                        for i in range(self.workers)]
        for t in self.threads:
            t.start()

    def allow(self, count):
        """Lets visits start until count have started in all."""
        with self.cond:
            self.limit = max(self.limit, count)
            self.cond.notify_all()

    def finish(self):
        """Waits until every visit allowed so far is over."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.ended >= self.limit, 120):
                raise AssertionError("%d of %d visits over after 120 s" % (self.ended, self.limit))

    def stop(self):
        with self.cond:
            self.done = True
            self.cond.notify_all()
        for t in self.threads:
            t.join(120)


def events_of(path):
    return [(e["log"]["offset"], e["message"]) for e in x.json_lines(path)]


def records_of(data):
    records = h.parse_log(data)
    offsets = x.log_with_offsets(records)[1]
    return [(o, x.message_of(r)) for o, r in zip(offsets, records)]


def wait_delivered(path, count, what):
    return h.wait_until(lambda: len(x.json_lines(path)) >= count, WAIT,
                        "%d events (%s) in %s" % (count, what, path))


class FollowFiles(unittest.TestCase):
    """Without the decoy: the exact moments of the file's life."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnholt-export-follow-")
        self.follower = None

    def tearDown(self):
        if self.follower is not None:
            self.follower.kill()
            self.follower.remove_stderr()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def follow(self, *args):
        self.follower = x.Follower(["--state", "export.state", "--to", "events.jsonl"] + list(args),
                                   self.dir).start()
        return self.follower

    def offsets(self):
        return [e[0] for e in events_of(self.path("events.jsonl"))]

    def test_waits_for_the_log_and_takes_each_record_once_it_is_whole(self):
        f = self.follow()
        records = x.sample_records(3)
        data, offsets = x.log_with_offsets(records[:2])
        h.wait_until(lambda: "waiting for log.log" in f.stderr_text(), WAIT, "the waiting notice")
        x.append(self.path("log.log"), data)
        wait_delivered(self.path("events.jsonl"), 2, "first records")
        # Half a connect record is no event yet; the rest makes it one.
        connect = x.record_bytes(h.Record("connect", "10.1.1.1", 23, (2026, 1, 1, 1, 1, 1)))
        x.append(self.path("log.log"), connect[:20])
        time.sleep(0.5)
        self.assertEqual(self.offsets(), offsets)
        x.append(self.path("log.log"), connect[20:])
        wait_delivered(self.path("events.jsonl"), 3, "the completed record")
        # A disconnect record at the end has no line end: it is taken once
        # the file is quiet.
        x.append(self.path("log.log"), x.record_bytes(
            h.Record("disconnect", "10.1.1.1", None, (2026, 1, 1, 1, 1, 5))))
        wait_delivered(self.path("events.jsonl"), 4, "the disconnect record")
        self.assertEqual(self.offsets(), offsets + [len(data), len(data) + len(connect)])
        self.assertTrue(f.alive())

    def test_a_renamed_file_is_finished_before_the_new_one(self):
        old = x.sample_records(4)
        data, offsets = x.log_with_offsets(old)
        with open(self.path("log.log"), "wb") as out:
            out.write(data)
        self.follow()
        wait_delivered(self.path("events.jsonl"), 4, "the old file")
        os.rename(self.path("log.log"), self.path("log.log.1"))
        # A writer that opened the file before the rename still appends to it.
        late = x.record_bytes(h.Record("connect", "10.2.2.2", 80, (2026, 1, 1, 2, 0, 0)))
        x.append(self.path("log.log.1"), late)
        new = x.sample_records(2, start=(2026, 1, 2, 0, 0, 0))
        new_data, new_offsets = x.log_with_offsets(new)
        x.append(self.path("log.log"), new_data)
        wait_delivered(self.path("events.jsonl"), 7, "old, late and new records")
        self.assertEqual(self.offsets(), offsets + [len(data)] + new_offsets)
        self.assertIn("rotated", self.follower.stderr_text())

    def test_a_copytruncate_starts_again_from_the_beginning(self):
        data, offsets = x.log_with_offsets(x.sample_records(6))
        with open(self.path("log.log"), "wb") as out:
            out.write(data)
        self.follow()
        wait_delivered(self.path("events.jsonl"), 6, "the file before its truncation")
        shutil.copyfile(self.path("log.log"), self.path("log.log.1"))
        with open(self.path("log.log"), "r+b") as f:
            f.truncate(0)
        after, after_offsets = x.log_with_offsets(x.sample_records(2, start=(2026, 3, 1, 0, 0, 0)))
        time.sleep(0.5)
        x.append(self.path("log.log"), after)
        wait_delivered(self.path("events.jsonl"), 8, "the records after the truncation")
        self.assertEqual(self.offsets(), offsets + after_offsets)
        self.assertIn("truncated", self.follower.stderr_text())

    def test_a_failing_destination_is_tried_again_and_loses_nothing(self):
        data, offsets = x.log_with_offsets(x.sample_records(3))
        with open(self.path("log.log"), "wb") as out:
            out.write(data)
        # The destination's folder does not exist yet.
        self.follower = x.Follower(["--to", os.path.join("sub", "events.jsonl")], self.dir).start()
        h.wait_until(lambda: "trying again in 2 s" in self.follower.stderr_text(), WAIT,
                     "the second retry notice")
        self.assertIn("trying again in 1 s", self.follower.stderr_text())
        os.mkdir(self.path("sub"))
        wait_delivered(self.path(os.path.join("sub", "events.jsonl")), 3, "the retried events")
        h.wait_until(lambda: "works again" in self.follower.stderr_text(), WAIT, "the recovery notice")
        self.assertEqual([e[0] for e in events_of(self.path(os.path.join("sub", "events.jsonl")))],
                         offsets)

    @h.posix_only("stop signals (Wine does not pass them on as console events)")
    def test_a_stop_while_delivery_waits_to_retry_is_no_failure(self):
        x.append(self.path("log.log"), x.log_with_offsets(x.sample_records(3))[0])
        # The destination's folder does not exist: every attempt fails.
        self.follower = x.Follower(["--state", "export.state", "--to",
                                    os.path.join("sub", "events.jsonl")], self.dir).start()
        h.wait_until(lambda: "trying again in 2 s" in self.follower.stderr_text(), WAIT,
                     "the second retry notice")
        self.assertEqual(self.follower.stop(), 0, self.follower.stderr_text())
        # Nothing was delivered: the cursor stays at the beginning.
        with open(self.path("export.state")) as state:
            self.assertEqual(json.load(state)["offset"], 0)

    @h.posix_only("stop signals (Wine does not pass them on as console events)")
    def test_an_unwritable_state_location_is_said_once(self):
        self.follower = x.Follower(["--state", os.path.join("missing", "export.state"), "--to",
                                    "events.jsonl"], self.dir).start()
        records = x.sample_records(5)
        for i, record in enumerate(records):
            x.append(self.path("log.log"), x.record_bytes(record))
            wait_delivered(self.path("events.jsonl"), i + 1, "the appended record")
            x.pause(0.4)  # a save is due again
        code = self.follower.stop()
        err = self.follower.stderr_text()
        self.assertEqual(code, 1, err)
        self.assertEqual(err.count("cannot save the cursor"), 1, err)

    @h.posix_only("stop signals (Wine does not pass them on as console events)")
    def test_a_stop_signal_delivers_saves_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                records = x.sample_records(5)
                data = x.log_with_offsets(records)[0]
                x.append(self.path("log.log"), data)
                size = os.path.getsize(self.path("log.log"))
                f = self.follow()
                wait_delivered(self.path("events.jsonl"),
                               len(records_of(x.read_bytes(self.path("log.log")))), "every record")
                self.assertEqual(f.stop(sig), 0)
                with open(self.path("export.state")) as state:
                    self.assertEqual(json.load(state)["offset"], size)
        # Each run went on where the previous one stopped: no event twice.
        self.assertEqual(len(self.offsets()), len(set(self.offsets())))


class FollowTheDecoy(unittest.TestCase):
    """The real decoy under load, read while it writes."""

    def test_rotations_under_load_lose_nothing_and_repeat_nothing(self):
        ports = h.free_ports(2)
        with h.Decoy(ports) as d:
            events_path = d.path("events.jsonl")
            follower = x.Follower(["--state", "export.state", "--to", "events.jsonl"], d.dir).start()
            # The exporter is under way before the first record (Wine starts
            # it slowly), or it would never see the file renamed away.
            h.wait_until(lambda: "waiting for log.log" in follower.stderr_text(), WAIT,
                         "the exporter to wait for log.log")
            load = Load(ports)
            third = VISITORS // 3
            try:
                load.run(third)
                wait_delivered(events_path, 1, "the first event")  # the file is open
                # A rename rotation while visitors keep coming: some are let
                # in before it, and the rest of the second third only after
                # it, so that visits follow it on a fast machine too.
                load.allow(third + third // 2)
                os.rename(d.path("log.log"), d.path("log.log.1"))
                load.allow(2 * third)
                h.wait_until(lambda: os.path.exists(d.path("log.log")), WAIT, "the new log.log")
                # copytruncate loses what is written between the copy and the
                # cut (logrotate says so too): visitors pause around it.
                load.finish()
                expected = (records_of(x.read_bytes(d.path("log.log.1"))) +
                            records_of(x.read_bytes(d.path("log.log"))))
                wait_delivered(events_path, len(expected), "every record before the truncation")
                shutil.copyfile(d.path("log.log"), d.path("log.log.2"))
                with open(d.path("log.log"), "r+b") as f:
                    f.truncate(0)
                time.sleep(0.3)
                load.allow(VISITORS)
                load.finish()
                expected += records_of(d.log_bytes())
                wait_delivered(events_path, len(expected), "every record")
                time.sleep(0.5)  # nothing more may come
                self.assertTrue(follower.alive(), follower.stderr_text())
                got = events_of(events_path)
            finally:
                load.stop()
                follower.kill()
        self.assertGreater(len(expected), VISITORS * 0.9)
        self.assertEqual(len(got), len(expected))
        self.assertEqual(got, expected)
        follower.remove_stderr()

    def test_kill_9_and_restart_lose_nothing(self):
        ports = h.free_ports(2)
        rng = random.Random()
        kills = 4
        with h.Decoy(ports) as d:
            events_path = d.path("events.jsonl")
            args = ["--state", "export.state", "--to", "events.jsonl"]
            follower = x.Follower(args, d.dir).start()
            load = Load(ports)
            try:
                load.run(VISITORS)
                for _ in range(kills):
                    time.sleep(rng.uniform(0.2, 1.0))
                    follower.kill()
                    follower.remove_stderr()
                    follower = x.Follower(args, d.dir).start()
                load.finish()
                expected = records_of(d.log_bytes())
                h.wait_until(lambda: len(set(events_of(events_path))) >= len(expected), WAIT,
                             "every record after the restarts")
                lines = x.read_bytes(events_path).split(b"\n")
            finally:
                load.stop()
                follower.kill()
        self.assertEqual(lines[-1], b"")
        events = [json.loads(line) for line in lines[:-1]]  # every line whole
        seen = {}
        order = []
        for line, e in zip(lines, events):
            key = e["log"]["offset"]
            if key in seen:
                # A second copy only of what was delivered before the cursor
                # was saved: the same event, byte for byte.
                self.assertEqual(seen[key], line)
            else:
                seen[key] = line
                order.append((key, e["message"]))
        self.assertEqual(order, expected)
        self.assertLessEqual(len(events) - len(order), kills * 4096)
        follower.remove_stderr()


if __name__ == "__main__":
    unittest.main()
