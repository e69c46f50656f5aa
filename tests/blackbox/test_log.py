"""The records of every visit in log.log and on the console, and the alarm."""

import concurrent.futures
import collections
import os
import time
import unittest

import harness as h

LOCALHOST = "127.0.0.1"


class RecordTexts(unittest.TestCase):
    def test_the_formats_have_their_lengths(self):
        # The texts the records are built from, in GBK bytes before
        # substitution; guards this suite's own copies.
        self.assertEqual(len(h.CONNECT_FORMAT.encode("gbk")), 55)
        self.assertEqual(len(h.DISCONNECT_FORMAT.encode("gbk")), 48)


class ConnectionLog(unittest.TestCase):
    def test_log_and_console_bytes_for_a_refusal_and_a_welcome(self):
        port = h.free_port()
        with h.Decoy([port]) as d:
            self.assertFalse(os.path.exists(d.path("log.log")))
            before = time.time()
            h.refuse(port)
            h.welcome(port, close_first=True)
            d.wait_records("disconnect", 1)
            after = time.time()

            log = d.log_bytes()
            self.assertTrue(log.startswith(b"\r\r\n"), log[:20])
            records = h.parse_log(log)
            self.assertEqual([(r.kind, r.addr, r.port) for r in records],
                             [("connect", LOCALHOST, port), ("connect", LOCALHOST, port),
                              ("disconnect", LOCALHOST, None)])
            h.assert_plausible_times(records, before, after)
            # Byte for byte: CR CR LF, connect, CR CR LF, CR CR LF, connect,
            # CR CR LF, disconnect with no line end.
            self.assertEqual(log, h.log_bytes_of(records))
            # The console: an empty line, the record, an empty line; the
            # disconnect record on one line.
            self.assertEqual(d.console_after_startup(), h.console_text_of(records))

    def test_no_disconnect_record_without_an_orderly_close_after_the_dialogue(self):
        port = h.free_port()
        with h.Decoy([port]) as d:
            h.refuse(port)
            with h.Visitor(port) as v:  # closes instead of answering
                v.recv_exact(h.BLOCK_SIZE)
                v.half_close()
                v.recv_until_close()
            with h.Visitor(port) as talker:  # sends data in the final read
                talker.recv_exact(h.BLOCK_SIZE)
                talker.send(b"y")
                talker.recv_exact(h.BLOCK_SIZE)
                talker.send(b"dir\r\n")
                # The next visitor is served only once the final read is over.
                h.refuse(port)
            h.refuse(port)
            records = d.wait_records("connect", 5)
            self.assertEqual(h.kinds(records), ["connect"] * 5)
            self.assertEqual(h.kinds(d.log_records()), ["connect"] * 5)

    def test_simultaneous_visitors_each_get_one_intact_record(self):
        ports = h.free_ports(4)
        per_port = 50
        with h.Decoy(ports) as d:
            before = time.time()
            with concurrent.futures.ThreadPoolExecutor(32) as pool:
                jobs = [pool.submit(h.refuse, p) for p in ports * per_port]
                for job in jobs:
                    job.result()
            after = time.time()
            for source, records in [("log.log", d.log_records()), ("console", d.console_records())]:
                with self.subTest(source):
                    self.assertEqual(h.kinds(records), ["connect"] * len(jobs))
                    self.assertEqual(collections.Counter(r.port for r in records),
                                     {p: per_port for p in ports})
                    h.assert_plausible_times(records, before, after)

    def test_unopenable_log_still_shows_records_and_says_so(self):
        port = h.free_port()
        with h.Decoy([port]) as d:
            os.mkdir(d.path("log.log"))
            h.refuse(port)
            h.welcome(port, close_first=True)
            records = d.wait_records("disconnect", 1)
            self.assertEqual(h.kinds(records), ["connect", "connect", "disconnect"])
            # One line for each record that could not be stored.
            lines = [line for line in d.stderr_text().splitlines() if line]
            self.assertEqual(len(lines), 3, lines)
            for line in lines:
                self.assertIn("log.log", line)
            self.assertTrue(os.path.isdir(d.path("log.log")))


class Alarm(unittest.TestCase):
    def test_alarm_flag_is_read_at_each_visitor(self):
        port = h.free_port()
        with h.Decoy([port], alarm="0") as d:
            h.refuse(port)
            self.assertEqual(h.kinds(d.console_records()), ["connect"])

            d.write_config(alarm="1")
            with h.Visitor(port) as v:
                # Each bell reaches the console at once, while the visitor
                # still waits for its first byte.
                d.wait_console(lambda rs: "bell" in h.kinds(rs), "the first bell")
                self.assertFalse(v.readable())
                v.recv_exact(1)
                self.assertGreaterEqual(time.monotonic() - v.connected_at, 3.5)
                v.recv_exact(h.BLOCK_SIZE - 1)
                v.send(b"n")
            d.wait_records("connect", 2)
            self.assertEqual(h.kinds(d.console_records()), ["connect"] + ["bell"] * 20 + ["connect"])

            d.write_config(alarm="0")
            h.refuse(port)
            self.assertEqual(h.kinds(d.console_records()), ["connect"] + ["bell"] * 20 + ["connect"] * 2)
            # The bells go to the console only.
            self.assertEqual(h.kinds(d.log_records()), ["connect"] * 3)


if __name__ == "__main__":
    unittest.main()
