"""Free test ports: ones that nothing uses now and that no other test
process of this harness takes while this one runs (a lock file per port),
and whether something listens on a port, asked without a visit."""

import os
import random
import socket
import tempfile
import time

try:
    import fcntl
except ImportError:  # no flock: parallel test processes rely on the bind check alone
    fcntl = None

import netinfo
from netinfo import listening_ports

PORT_RANGE = (61000, 65535)  # above the machine's ephemeral range
_held_port_locks = {}  # port -> lock descriptor, kept for the process's lifetime


def _lock_port(port):
    if fcntl is None:
        return True
    path = os.path.join(tempfile.gettempdir(), "varnholt-test-port-%d.lock" % port)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_port_locks[port] = fd
    return True


def _unlock_port(port):
    fd = _held_port_locks.pop(port, None)
    if fd is not None:
        os.close(fd)

def free_ports(count=1, timeout=60.0):
    """Distinct ports that nothing uses now and that no other test process
    of this harness will take while this one runs. Waits while other
    programs crowd the range."""
    ports = []
    rng = random.Random()
    refused = {"locked by another test": 0, "in use": 0}
    deadline = time.monotonic() + timeout
    for attempt in range(100000):
        if len(ports) == count:
            return ports
        if time.monotonic() > deadline:
            break
        port = rng.randint(*PORT_RANGE)
        if port in _held_port_locks:
            continue
        if not _lock_port(port):
            refused["locked by another test"] += 1
        elif netinfo.bindable(port):
            ports.append(port)
        else:
            _unlock_port(port)
            refused["in use"] += 1
            if refused["in use"] % 100 == 0:
                time.sleep(0.05)  # a crowded range: give it a moment
    raise RuntimeError("no %d free test ports found: %s" % (count, refused))


def free_port():
    return free_ports(1)[0]


def listening(port):
    """True when something listens on the port; a connect probe only where
    the system cannot tell otherwise."""
    ports = listening_ports()
    if ports is not None:
        return port in ports
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False
