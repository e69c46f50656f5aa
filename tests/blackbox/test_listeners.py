"""One listener per configured port: ports in parallel, visitors of one
port one after the other, and ports that cannot be bound."""

import ctypes
import errno
import os
import socket
import unittest

import harness as h

_PR_CAPBSET_DROP = 24
_CAP_NET_BIND_SERVICE = 10


def unprivileged_low_port():
    """A port below 1024 that nothing listens on and that a program without
    the capability to bind such ports cannot bind here; None where that
    cannot be arranged."""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            first_open = int(f.read())
    except (OSError, ValueError):
        return None
    if os.geteuid() == 0 and not _can_drop_capability():
        return None
    taken = h.listening_ports() or set()
    for port in range(1023, 0, -1):
        if port < first_open and port not in taken:
            return port
    return None


def _can_drop_capability():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(23, _CAP_NET_BIND_SERVICE, 0, 0, 0) >= 0  # PR_CAPBSET_READ
    except (OSError, AttributeError):
        return False


def drop_bind_capability():
    """In the child before the program starts: as root, leave out the
    capability to bind low ports, so that it is refused as for anyone."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_CAPBSET_DROP, _CAP_NET_BIND_SERVICE, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "cannot drop CAP_NET_BIND_SERVICE")


def stderr_lines(d, count):
    """The lines on stderr once there are count of them, sorted: listeners
    start in parallel and may fail in any order."""
    lines = [line for line in d.stderr_text().splitlines() if line]
    return sorted(lines) if len(lines) >= count else None


class Listeners(unittest.TestCase):
    def test_ports_are_served_in_parallel(self):
        a, b, silent_port = h.free_ports(3)
        with h.Decoy([a, b, silent_port]) as d:
            with h.Visitor(silent_port) as silent:
                self.assertEqual(silent.recv_exact(1024), h.PROMPT_BLOCK)
                # While that one sits on its answer, two more at once.
                with h.Visitor(a) as va, h.Visitor(b) as vb:
                    self.assertEqual(va.recv_exact(1024), h.PROMPT_BLOCK)
                    self.assertEqual(vb.recv_exact(1024), h.PROMPT_BLOCK)
                    va.send(b"y")
                    vb.send(b"n")
                    self.assertEqual(len(va.recv_exact(1024)), 1024)
                    self.assertEqual(vb.recv_until_close(), b"")
            connects = [r for r in d.wait_records("connect", 3) if r.kind == "connect"]
            self.assertEqual(connects[0].port, silent_port)
            self.assertEqual(sorted(r.port for r in connects[1:]), sorted([a, b]))

    def test_visitors_of_one_port_are_served_one_after_the_other(self):
        port = h.free_port()
        with h.Decoy([port]) as d:
            with h.Visitor(port) as first, h.Visitor(port) as second:
                self.assertEqual(first.recv_exact(1024), h.PROMPT_BLOCK)
                # The second waits in the backlog until the first is done.
                self.assertFalse(second.readable(0.5), "second visitor served alongside the first")
                first.send(b"y")
                first.recv_exact(1024)
                first.half_close()
                self.assertEqual(first.recv_until_close(), b"")
                self.assertEqual(second.recv_exact(1024), h.PROMPT_BLOCK)
            records = d.wait_records("connect", 2)
            self.assertEqual(h.kinds(records), ["connect", "disconnect", "connect"])

    def test_ports_that_cannot_be_bound_are_named_on_stderr(self):
        dup, other, held = h.free_ports(3)
        # Windows knows no privileged ports (and under Wine the bind is the
        # wine server's, which has every capability).
        low = None if h.WINDOWS else unprivileged_low_port()
        with socket.socket() as holder:
            # Like the decoy: old connections in TIME_WAIT must not matter.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", held))
            holder.listen()
            in_use, denied = (None, None) if h.WINDOWS else (errno.EADDRINUSE, errno.EACCES)
            cases = [
                ("a port listed twice", [dup, dup, other], [dup, other], [(dup, in_use)], None),
                ("a port another program holds", [held, other], [other], [(held, in_use)], None),
                ("only a port another program holds", [held], [], [(held, in_use)], None),
            ]
            if low is not None:
                cases.append(("a port below 1024 without the capability", [low, other], [other],
                              [(low, denied)], drop_bind_capability))
            for name, ports, working, failed, preexec in cases:
                with self.subTest(name), h.Decoy(ports, wait_ports=working, preexec_fn=preexec) as d:
                    lines = h.wait_until(lambda: stderr_lines(d, len(failed)), h.START_TIMEOUT,
                                         "%d lines on stderr" % len(failed))
                    for port in working:
                        self.assertEqual(h.refuse(port), h.PROMPT_BLOCK)
                    # One line per port, only on stderr; the console and
                    # the records go on as before.
                    for line, (port, code) in zip(lines, failed):
                        reason = os.strerror(code) if code is not None else ".+"
                        self.assertRegex(line, r"\Avarnholt: port %d: cannot listen: %s\Z" % (port, reason))
                    self.assertEqual([r.port for r in d.console_records()], working)
                    self.assertEqual([r.port for r in d.log_records()], working)
                    d.press(h.ESC)
                    self.assertEqual(d.wait_exit(), 0)
                    self.assertEqual(stderr_lines(d, len(failed)), lines, "no further lines")

    def test_port_entries_use_the_low_16_bits_of_their_number(self):
        ports = h.free_ports(4)
        entries = [
            str(65536 + ports[0]),  # modulo 65536
            str(3 * 65536 + ports[1]),
            " %d" % ports[2],  # leading white space
            "\r\n%dx" % ports[3],  # a line break before the digits, text after them
        ]
        with h.Decoy(config=h.config_text(entries), wait_ports=ports) as d:
            for port in ports:
                self.assertEqual(h.refuse(port), h.PROMPT_BLOCK)
            # The record names the port bound, not the number written.
            self.assertEqual([r.port for r in d.console_records()], ports)


if __name__ == "__main__":
    unittest.main()
