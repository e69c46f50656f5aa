"""One listener per configured port: ports in parallel, visitors of one
port one after the other, and ports that cannot be bound."""

import socket
import unittest

import harness as h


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

    def test_ports_that_cannot_be_bound_end_their_listener_silently(self):
        dup, other, held = h.free_ports(3)
        with socket.socket() as holder:
            # Like the decoy: old connections in TIME_WAIT must not matter.
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("0.0.0.0", held))
            holder.listen()
            cases = [
                ("a port listed twice", [dup, dup, other], [dup, other]),
                ("a port another program holds", [held, other], [other]),
            ]
            for name, ports, working in cases:
                with self.subTest(name), h.Decoy(ports) as d:
                    for port in working:
                        self.assertEqual(h.refuse(port), h.PROMPT_BLOCK)
                    # One record per visitor and nothing about the failed bind.
                    self.assertEqual([r.port for r in d.console_records()], working)
                    self.assertEqual(d.stderr_bytes(), b"")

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
