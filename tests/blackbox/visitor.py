"""A visitor of the decoy over 127.0.0.1, and the blocks it is sent."""

import select
import socket
import struct
import time

from target import IO_TIMEOUT

PROMPT_TEXT = (
    "欢迎使用 Microsoft Telnet Client\r\n\r\n"
    "Escape 字符是 'CTRL+]'\r\n\r\n"
    "您将要把您的密码信息送到 Internet 区内的一台远程计算机上。这可能不安全。您还要送吗(y/n):"
).encode("gbk")
PROMPT_BLOCK = PROMPT_TEXT + b"\0" * (1024 - len(PROMPT_TEXT))
BLOCK_SIZE = 1024
MESSAGE_BLOCK_SIZE = 9000


def message_block(line):
    """The 9000-byte block that carries one Message.ini line."""
    return line + b"\r\n" + b"\0" * (MESSAGE_BLOCK_SIZE - len(line) - 2)


class Visitor:
    """One client connection to the decoy over 127.0.0.1."""

    def __init__(self, port, timeout=IO_TIMEOUT):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.connected_at = time.monotonic()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def half_close(self):
        """Ends our side: the decoy reads an orderly close."""
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    def reset(self):
        """Vanishes abruptly: the close sends a reset."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def readable(self, timeout=0.0):
        """True when data or a close is waiting."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        return bool(r)

    def recv_exact(self, n, timeout=IO_TIMEOUT):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out after %d of %d bytes" % (len(data), n))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise AssertionError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def recv_until_close(self, timeout=IO_TIMEOUT, limit=1 << 20):
        """Everything up to the decoy's close (a reset counts as a close)."""
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no close within %.1f s (%d bytes read)" % (timeout, len(data)))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk
            if len(data) > limit:
                raise AssertionError("more than %d bytes before the close" % limit)


def refuse(port):
    """A visitor that gets the prompt and answers n; returns all it got."""
    with Visitor(port) as v:
        prompt = v.recv_exact(BLOCK_SIZE)
        v.send(b"n")
        return prompt + v.recv_until_close()


def welcome(port, close_first=False):
    """A visitor that answers y and reads the welcome block. With
    close_first it then closes its side and waits for the decoy's close, so
    that the decoy sees an orderly close in its final read."""
    with Visitor(port) as v:
        v.recv_exact(BLOCK_SIZE)
        v.send(b"y")
        block = v.recv_exact(BLOCK_SIZE)
        if close_first:
            v.half_close()
            v.recv_until_close()
        return block


def connection_refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()
    except ConnectionRefusedError:
        return True
    return False
