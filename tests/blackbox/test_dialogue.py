"""What a visitor sees: the Telnet imitation, the message file, the time
limits on a silent visitor, and no descriptor leaked on any path."""

import concurrent.futures
import os
import re
import socket
import time
import unittest

import harness as h

RULE = b"*" + b"=" * 63 + b"\r\n"
WELCOME_RE = re.compile(
    re.escape(RULE + b"Welcome to Microsoft Telnet Server.\r\n" + RULE
              + b"C:Documents and SettingsAdministrator.")
    + rb"([A-Z0-9][A-Z0-9-]{14})>\r\n(\0*)", re.DOTALL)

ZH = "中".encode("gbk")  # one double-byte character
LIMIT = 8997  # the longest line that fits a block with CR LF and a NUL


def check_welcome(test, block):
    test.assertEqual(len(block), h.BLOCK_SIZE)
    m = WELCOME_RE.fullmatch(block)
    test.assertIsNotNone(m, "not the welcome block: %r" % block[:300])
    test.assertEqual(len(block) - len(m.group(2)), 225)
    # A made-up name, never the real host's.
    test.assertNotEqual(m.group(1).decode(), socket.gethostname().upper()[:15])


def visit_and_close(port):
    """A visitor that closes its side at once and takes all it is sent."""
    with h.Visitor(port) as v:
        v.half_close()
        return v.recv_until_close()


class TelnetImitation(unittest.TestCase):
    def test_blocks_and_answers(self):
        port = h.free_port()
        cases = [  # answer (None: the visitor closes instead), welcomed
            (b"y", True),
            (b"Y", True),
            (b"n", False),
            (b"N", False),
            (b"\r", False),
            (b"\xff", False),  # a Telnet client's first option byte
            (None, False),
        ]
        expected_kinds = []
        with h.Decoy([port]) as d:
            for answer, welcomed in cases:
                with self.subTest(answer=answer), h.Visitor(port) as v:
                    self.assertEqual(v.recv_exact(h.BLOCK_SIZE), h.PROMPT_BLOCK)
                    if answer is None:
                        v.half_close()
                    else:
                        v.send(answer)
                    if welcomed:
                        check_welcome(self, v.recv_exact(h.BLOCK_SIZE))
                        v.half_close()
                        expected_kinds += ["connect", "disconnect"]
                    else:
                        expected_kinds += ["connect"]
                    # Refused: closed right after the prompt. Welcomed: the
                    # close comes after our own, with nothing more sent.
                    self.assertEqual(v.recv_until_close(), b"")
            self.assertEqual(h.kinds(d.wait_records("connect", len(cases))), expected_kinds)


class MessageFile(unittest.TestCase):
    def test_lines_become_blocks(self):
        port = h.free_port()
        cases = [  # name, Message.ini, the lines sent
            ("three lines", b"first line\r\nsecond line\r\nthird line\r\n",
             [b"first line", b"second line", b"third line"]),
            ("an empty line", b"before\r\n\r\nafter\r\n", [b"before", b"", b"after"]),
            ("a last line without a line end", b"one\r\ntwo", [b"one", b"two"]),
            ("LF and CR LF line ends", b"lf\ncrlf\r\nlf again\n", [b"lf", b"crlf", b"lf again"]),
            ("a lone CR is no line end", b"a\rb\r\n", [b"a\rb"]),
            ("GBK bytes as they are", "你好，世界".encode("gbk") + b"\r\n", ["你好，世界".encode("gbk")]),
            ("Ctrl-Z ends the text", b"shown\r\n\x1ahidden\r\n", [b"shown"]),
            ("a long line cut at an ASCII byte", b"x" * 10000 + b"\r\nnext\r\n", [b"x" * LIMIT, b"next"]),
            ("a double-byte character across the cut", b"a" * (LIMIT - 1) + ZH + b"tail\r\nnext\r\n",
             [b"a" * (LIMIT - 1), b"next"]),
            ("a double-byte character just fitting", b"a" * (LIMIT - 2) + ZH + b"tail\r\nnext\r\n",
             [b"a" * (LIMIT - 2) + ZH, b"next"]),
            # Every byte from 0x81 up can lead: only counting from the start
            # of the line tells a lead byte from a trail byte.
            ("double-byte characters only", ZH * 5000 + b"\r\nnext", [ZH * 4498, b"next"]),
            ("double-byte characters after one ASCII byte", b"a" + ZH * 5000 + b"\r\nnext",
             [b"a" + ZH * 4498, b"next"]),
        ]
        with h.Decoy([port]) as d:
            for name, message, lines in cases:
                with self.subTest(name):
                    d.write_file("Message.ini", message)
                    received = visit_and_close(port)
                    # No question asked: only the blocks, then the close.
                    self.assertEqual(len(received), h.MESSAGE_BLOCK_SIZE * len(lines))
                    self.assertEqual(received, b"".join(h.message_block(line) for line in lines))

    def test_mode_follows_the_file_at_each_visitor(self):
        port = h.free_port()
        telnet = h.PROMPT_BLOCK  # the prompt, then the close as a refusal
        steps = [
            ("no file", None, telnet),
            ("file added", b"hello\r\n", h.message_block(b"hello")),
            ("file emptied", b"", telnet),
            ("file filled again", b"bye\n", h.message_block(b"bye")),
            ("file removed", h.MISSING, telnet),
        ]
        with h.Decoy([port]) as d:
            for name, message, expected in steps:
                with self.subTest(name):
                    if message is h.MISSING:
                        d.remove_file("Message.ini")
                    elif message is not None:
                        d.write_file("Message.ini", message)
                    self.assertEqual(visit_and_close(port), expected)

    def test_unopenable_message_file_stops_that_port_only(self):
        stopped, other = h.free_ports(2)
        with h.Decoy([stopped, other]) as d:
            os.mkdir(d.path("Message.ini"))
            with h.Visitor(stopped) as v:
                records = d.wait_console(lambda rs: "open_failed" in h.kinds(rs), "the failure message")
                # The message comes with no line end, and nothing follows.
                self.assertEqual(h.kinds(d.console_records()), ["connect", "open_failed"])
                self.assertTrue(d.console_text().endswith(h.CONSOLE_ENDL + h.OPEN_FAILED_TEXT))
                self.assertEqual(records[0].port, stopped)
                # The visitor is neither written to nor closed.
                self.assertFalse(v.readable())

                h.wait_until(lambda: not h.listening(stopped), h.IO_TIMEOUT, "the listener to close")
                self.assertTrue(h.connection_refused(stopped))
                os.rmdir(d.path("Message.ini"))
                with h.Visitor(other) as w:
                    self.assertEqual(w.recv_exact(h.BLOCK_SIZE), h.PROMPT_BLOCK)
                self.assertTrue(h.connection_refused(stopped))


class TimeLimits(unittest.TestCase):
    def test_silent_visitors_are_released(self):
        ports = h.free_ports(3)
        with h.Decoy(ports, short_waits=True) as d:
            silent, welcomed, talker = (h.Visitor(p) for p in ports)
            try:
                for v in (silent, welcomed, talker):
                    self.assertEqual(v.recv_exact(h.BLOCK_SIZE), h.PROMPT_BLOCK)
                welcomed_at = {}
                for v in (welcomed, talker):
                    v.send(b"y")
                    check_welcome(self, v.recv_exact(h.BLOCK_SIZE))
                    welcomed_at[v] = time.monotonic()
                talker.send(b"dir\r\n")
                # No answer within 2 s: a refusal.
                self.assertEqual(silent.recv_until_close(), b"")
                self.assertGreaterEqual(time.monotonic() - silent.connected_at, 1.5)
                # The command is read at once and the connection held 3 s.
                self.assertEqual(talker.recv_until_close(), b"")
                self.assertGreaterEqual(time.monotonic() - welcomed_at[talker], 2.5)
                # Silent after the welcome: the final read waits 2 s, then the
                # connection is held 3 s more.
                self.assertEqual(welcomed.recv_until_close(), b"")
                self.assertGreaterEqual(time.monotonic() - welcomed_at[welcomed], 4.0)
            finally:
                for v in (silent, welcomed, talker):
                    v.close()
            # A wait that ran out records no disconnect.
            self.assertEqual(h.kinds(d.console_records()), ["connect"] * 3)


    def test_a_visitor_that_never_reads_holds_its_port_for_one_send_limit(self):
        # Far more than the socket buffers take: the sends have to wait.
        lines = [b"%04d" % i + b"x" * 8000 for i in range(1200)]
        port = h.free_port()
        with h.Decoy([port], short_waits=True, message=b"\n".join(lines) + b"\n") as d:
            stalled = h.Visitor(port)
            stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                h.wait_until(lambda: stalled.readable(), h.IO_TIMEOUT, "the first block")
                started = time.monotonic()
                # Once a send has timed out the rest of the file is not sent,
                # so the next visitor is served after one send limit and the
                # final read, not one limit per line.
                with h.Visitor(port) as next_visitor:
                    first = next_visitor.recv_exact(h.MESSAGE_BLOCK_SIZE, timeout=30.0)
                self.assertEqual(first, h.message_block(lines[0]))
                self.assertLess(time.monotonic() - started, 20.0)
            finally:
                stalled.close()
            self.assertTrue(d.alive())


@h.posix_only("counts descriptors in /proc")
class Descriptors(unittest.TestCase):
    def test_no_descriptor_leaks_on_any_path(self):
        fast_ports = h.free_ports(4)
        silent_port, welcomed_silent_port = h.free_ports(2)
        kept = []  # visitors that stay connected; the decoy must let them go

        def welcome_and_stay(port):
            v = h.Visitor(port)
            kept.append(v)
            v.recv_exact(h.BLOCK_SIZE)
            v.send(b"y")
            v.recv_exact(h.BLOCK_SIZE)
            v.send(b"dir\r\n")

        def vanish(port):
            h.Visitor(port).close()

        def reset(port):
            h.Visitor(port).reset()

        def silent(port):
            with h.Visitor(port) as v:
                v.recv_until_close()

        def welcome_and_fall_silent(port):
            with h.Visitor(port) as v:
                v.recv_exact(h.BLOCK_SIZE)
                v.send(b"y")
                v.recv_until_close()

        fast = [h.refuse, h.welcome, welcome_and_stay, vanish, reset]
        jobs = [(silent, silent_port), (welcome_and_fall_silent, welcomed_silent_port)]
        jobs += [(fast[i % len(fast)], fast_ports[i % len(fast_ports)]) for i in range(400)]
        ports = fast_ports + [silent_port, welcomed_silent_port]
        with h.Decoy(ports, short_waits=True) as d:
            baseline = d.fd_count()
            with concurrent.futures.ThreadPoolExecutor(24) as pool:
                for future in [pool.submit(job, port) for job, port in jobs]:
                    future.result()
            try:
                d.wait_records("connect", len(jobs))
                # Every connection is closed within the limits, even those
                # whose visitors never close.
                h.wait_until(lambda: d.fd_count() <= baseline, 30, "descriptors back to %d" % baseline)
                for v in kept:
                    self.assertEqual(v.recv_until_close(), b"")
            finally:
                for v in kept:
                    v.close()


if __name__ == "__main__":
    unittest.main()
