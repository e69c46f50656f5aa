"""Start-up, the keys and the ways the decoy ends."""

import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import unittest

import harness as h

BANNER_LEN = 80
# The console title, as a terminal escape.
TITLE = b"\x1b]0;Varnholt1.0\x07"


class StartupLines(unittest.TestCase):
    def test_start_up_lines_exact_and_keys_other_than_esc_do_nothing(self):
        port = h.free_port()
        cases = [
            ("missing config.ini", h.MISSING, []),
            ("empty config.ini", b"", []),
            ("26 characters, no port list", h.config_text([]), []),
            ("one port", h.config_text([port]), [port]),
        ]
        for name, config, ports in cases:
            with self.subTest(name), h.Decoy(config=config, wait_ports=ports) as d:
                text = d.startup_lines()
                self.assertEqual(len(text.encode("ascii")), 14)
                banner = d.stdout_bytes().split(h.CONSOLE_ENDL.encode())[0]
                self.assertEqual(len(banner), BANNER_LEN)
                # Everything written so far is the two lines: no title
                # escape, since stdout is not a terminal.
                self.assertEqual(d.console_after_startup(), "")
                self.assertNotIn(b"\x1b", d.stdout_bytes())

                d.press(b"a q\r\n\x00\x7f\x03\xff")
                self.assertTrue(d.still_running_after(0.3), "a key other than Esc ended it")
                if ports:
                    with h.Visitor(port) as v:
                        self.assertEqual(v.recv_exact(1024), h.PROMPT_BLOCK)
                self.assertTrue(d.alive())
                d.press(h.ESC)
                self.assertEqual(d.wait_exit(), 0)
                after = d.console_after_startup()
                if ports:
                    self.assertEqual(h.kinds(h.parse_console(after)), ["connect"])
                else:
                    self.assertEqual(after, "", "something printed on the way out")
                self.assertEqual(d.stderr_bytes(), b"")

    def test_esc_while_a_visitor_is_mid_dialogue(self):
        port = h.free_port()
        with h.Decoy([port]) as d:
            with h.Visitor(port) as v:
                self.assertEqual(v.recv_exact(1024), h.PROMPT_BLOCK)
                d.press(h.ESC)
                self.assertEqual(d.wait_exit(), 0)
                # The process is gone, and with it the connection.
                self.assertEqual(v.recv_until_close(), b"")
            self.assertEqual(d.stderr_bytes(), b"")


@h.posix_only("stop signals and the end of standard input")
class StopSignals(unittest.TestCase):
    def test_stop_signals_end_with_code_zero(self):
        cases = [
            ("SIGTERM", signal.SIGTERM, False),
            ("SIGINT", signal.SIGINT, False),
            ("SIGTERM after the end of standard input", signal.SIGTERM, True),
        ]
        for name, sig, close_stdin in cases:
            port = h.free_port()
            with self.subTest(name), h.Decoy([port]) as d:
                if close_stdin:
                    d.close_stdin()
                    self.assertTrue(d.still_running_after(0.3), "the end of input ended it")
                    with h.Visitor(port) as v:
                        self.assertEqual(v.recv_exact(1024), h.PROMPT_BLOCK)
                d.signal(sig)
                self.assertEqual(d.wait_exit(), 0)


@h.posix_only("the detach into the background")
class Detach(unittest.TestCase):
    def test_console_flag_zero_detaches_and_the_background_copy_serves(self):
        port = h.free_port()
        d = h.Decoy([port], console="0")
        try:
            d.start(wait=False)
            self.assertEqual(d.wait_exit(h.START_TIMEOUT), 0)
            # The lines were printed once, before the detach.
            d.wait_started()
            self.assertEqual(d.console_after_startup(), "")
            pids = h.wait_until(d.background_pids, h.START_TIMEOUT, "the background process")
            self.assertEqual(len(pids), 1)
            background = pids[0]
            self.assertNotEqual(background, d.proc.pid)
            self.assertEqual(os.getsid(background), background, "not in a session of its own")

            with h.Visitor(port) as v:
                self.assertEqual(v.recv_exact(1024), h.PROMPT_BLOCK)
                v.send(b"y")
                v.recv_exact(1024)
                v.half_close()
                self.assertEqual(v.recv_until_close(), b"")
            # Its standard output is the same file, kept through the detach.
            records = d.wait_records("disconnect", 1)
            self.assertEqual(h.kinds(records), ["connect", "disconnect"])

            os.kill(background, signal.SIGTERM)
            h.wait_until(lambda: h.pid_gone(background), h.EXIT_TIMEOUT, "the background process to end")
        finally:
            d.stop()


@h.posix_only("a terminal on standard input and output")
class Terminal(unittest.TestCase):
    def test_title_keys_one_at_a_time_arrow_keys_and_modes_restored(self):
        port = h.free_port()
        root = tempfile.mkdtemp(prefix="varnholt-bb-")
        master, slave = pty.openpty()
        proc = None
        try:
            with open(os.path.join(root, "config.ini"), "wb") as f:
                f.write(h.config_text([port]))
            proc = subprocess.Popen(h.program(), cwd=root, stdin=slave, stdout=slave, stderr=slave)

            def key_mode():
                lflag = termios.tcgetattr(slave)[3]
                return not lflag & (termios.ICANON | termios.ECHO)
            h.wait_until(key_mode, h.START_TIMEOUT, "keys one at a time without echo")
            h.wait_until(lambda: h.listening(port), h.START_TIMEOUT, "the port")

            # An arrow key starts with Esc but is not one.
            os.write(master, b"\x1b[A")
            os.write(master, b"x")
            with self.assertRaises(subprocess.TimeoutExpired, msg="an arrow key ended it"):
                proc.wait(0.3)
            os.write(master, h.ESC)
            self.assertEqual(proc.wait(h.EXIT_TIMEOUT), 0)

            lflag = termios.tcgetattr(slave)[3]
            self.assertEqual(lflag & (termios.ICANON | termios.ECHO), termios.ICANON | termios.ECHO,
                             "terminal modes not restored")
            output = b""
            while select.select([master], [], [], 0)[0]:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                output += chunk
            # The terminal turns each line end into CR LF.
            banner, rest = output.split(b"\r\n", 1)
            self.assertEqual(banner[:len(TITLE)], TITLE)
            self.assertEqual(len(banner) - len(TITLE), BANNER_LEN)
            self.assertRegex(banner[len(TITLE):].decode("ascii"), "^" + h.BANNER_PATTERN + "$")
            self.assertEqual(rest, b"Listening...........\r\n")
        finally:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(master)
            os.close(slave)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
