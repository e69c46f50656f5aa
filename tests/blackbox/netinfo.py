"""What the kernel says about sockets and processes, asked without making a
connection (which the decoy would record and ring its alarm for): the
listening TCP sockets, from the socket diagnostics over netlink with
/proc/net as the fallback; the sockets a process holds; whether a port can be
bound now; whether a process has ended. Shared by the black-box tests and the
benchmark. Where the system cannot tell (no /proc), the calls say so."""

import os
import socket
import struct

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST_DUMP = 0x301
_NLMSG_ERROR, _NLMSG_DONE = 2, 3
_TCP_LISTEN = 10
# inet_diag_msg: family, state, timer, retrans; then the socket id (source
# port first, 48 bytes); then expires, rqueue, wqueue, uid and the inode.
_PORT_AT = 4
_INODE_AT = 68


def bindable(port):
    """True when a server could bind port now: tried the way the decoy
    binds, on 0.0.0.0 with SO_REUSEADDR (old connections in TIME_WAIT do not
    keep it from listening), and let go at once."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def _netlink_listening():
    """(port, inode) of the listening TCP sockets, IPv4 and IPv6. The kernel
    sends only those, however many connections the machine has: /proc/net/tcp
    lists every TIME_WAIT socket too, and after a load it takes a large part
    of a second to read. OSError where netlink is refused."""
    found = []
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as nl:
        nl.settimeout(5)
        for seq, family in enumerate((socket.AF_INET, socket.AF_INET6), 1):
            # inet_diag_req_v2: family, protocol, ext, pad, states, id.
            req = struct.pack("=BBBBI48x", family, socket.IPPROTO_TCP, 0, 0, 1 << _TCP_LISTEN)
            nl.send(struct.pack("=IHHII", 16 + len(req), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST_DUMP,
                                seq, 0) + req)
            done = False
            for _ in range(100000):
                if done:
                    break
                data = nl.recv(1 << 20)
                pos = 0
                while pos + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, pos)
                    if kind == _NLMSG_DONE:
                        done = True
                        break
                    if kind == _NLMSG_ERROR or length < 16:
                        raise OSError("socket diagnostics refused")
                    body = pos + 16
                    port = struct.unpack_from("!H", data, body + _PORT_AT)[0]
                    inode = struct.unpack_from("=I", data, body + _INODE_AT)[0]
                    found.append((port, inode))
                    pos += (length + 3) & ~3
    return found


def proc_net_sockets(table, listening_only=False):
    """(port, inode) of the sockets in /proc/net/<table> and <table>6 (table:
    "tcp" or "udp"); with listening_only, only TCP sockets in LISTEN. None
    where neither file exists."""
    found = []
    seen_a_table = False
    for name in ("/proc/net/" + table, "/proc/net/" + table + "6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        seen_a_table = True
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and (not listening_only or fields[3] == "0A"):  # 0A: LISTEN
                found.append((int(fields[1].rsplit(":", 1)[1], 16), int(fields[9])))
    return found if seen_a_table else None


_netlink_refused = []


def listening_sockets():
    """(port, inode) of every listening TCP socket of the machine, or None
    where the system cannot tell."""
    if not _netlink_refused and hasattr(socket, "AF_NETLINK"):
        try:
            return _netlink_listening()
        except OSError:
            _netlink_refused.append(True)  # asked once: it will not change
    return proc_net_sockets("tcp", listening_only=True)


def listening_ports():
    """The TCP ports that something listens on, or None where the system
    cannot tell."""
    sockets = listening_sockets()
    return None if sockets is None else {port for port, _ in sockets}


def socket_inodes(pid):
    """The inodes of the sockets that process pid holds; None where /proc
    cannot tell."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return None
    inodes = set()
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def listening_ports_of(pid):
    """The TCP ports on which process pid holds a listening socket; empty
    where the system cannot tell."""
    inodes = socket_inodes(pid)
    sockets = listening_sockets() if inodes else None
    return {port for port, inode in sockets or () if inode in inodes}


def is_zombie(pid):
    """True when pid has ended and waits to be reaped, or is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def pid_gone(pid):
    return not os.path.exists("/proc/%d" % pid) or is_zombie(pid)
