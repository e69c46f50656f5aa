"""A week of decoy visits with known figures, as log.log records: for the
report's tests and for the README's screenshot (tools/report-screenshot.py).

Background visitors make 1 to 3 connections on up to 3 ports, so they are
never scanners or repeaters; on top come scanners (8 ports within 30 s),
repeaters (25 connections to one port over days) and one slow source (6
ports 5 minutes apart: neither).
"""

import random
from collections import Counter
from datetime import datetime, timedelta

import harness as h

START = datetime(2026, 12, 14, 0, 0, 0)  # a Monday
DAYS = 7
PORTS = [23, 22, 80, 3389, 445, 1433, 5900, 2323]
WEIGHTS = [30, 22, 14, 10, 8, 6, 5, 5]


def _stamp(t):
    return (t.year, t.month, t.day, t.hour, t.minute, t.second)


def _address(rng, networks):
    net = rng.choice(networks)
    return "%s.%d" % (net, rng.randrange(1, 255))


def visits(seed=7, background=400):
    """[(datetime, kind, address, port)] in time order, and the intended
    behaviour of each source that is not background."""
    rng = random.Random(seed)
    networks = ["%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256), rng.randrange(256)) for _ in range(150)]
    events, roles = [], {}
    used = set()

    def fresh():
        while True:
            a = _address(rng, networks)
            if a not in used:
                used.add(a)
                return a

    for _ in range(background):
        a = fresh()
        ports = set()
        for _ in range(rng.randint(1, 3)):
            ports.add(rng.choices(PORTS, weights=WEIGHTS)[0])
        ports = sorted(ports)
        for _ in range(rng.randint(1, 3)):
            day = rng.randrange(DAYS)
            # More at night: a hand-made daily rhythm.
            hour = int(rng.triangular(0, 24, 3)) % 24
            t = START + timedelta(days=day, hours=hour, minutes=rng.randrange(60), seconds=rng.randrange(60))
            port = rng.choices(ports)[0]
            events.append((t, "connect", a, port))
            if rng.random() < 0.3:
                events.append((t + timedelta(seconds=rng.randint(1, 20)), "disconnect", a, None))
    for i in range(3):
        a = fresh()
        roles[a] = "scanner"
        t = START + timedelta(days=1 + 2 * i, hours=4 + i, minutes=17)
        for k, port in enumerate([21, 22, 23, 25, 80, 443, 445, 3389]):
            events.append((t + timedelta(seconds=4 * k), "connect", a, port))
    for i in range(2):
        a = fresh()
        roles[a] = "repeater"
        for k in range(25):
            events.append((START + timedelta(hours=6 * k + i, minutes=3), "connect", a, 23))
    a = fresh()
    roles[a] = "other"
    for k, port in enumerate([23, 80, 8080, 8443, 9000, 9200]):
        events.append((START + timedelta(days=5, hours=12, minutes=5 * k), "connect", a, port))
    events.sort(key=lambda e: (e[0], e[1] == "disconnect"))
    return events, roles


def records(events):
    return [h.Record(kind, a, port, _stamp(t)) for t, kind, a, port in events]


def log_bytes(events):
    return h.log_bytes_of(records(events))


def expected(events, roles):
    """The figures the page must show for these events."""
    connects = [e for e in events if e[1] == "connect"]
    sources = {e[2] for e in connects}
    per_port = Counter(e[3] for e in connects)
    port_sources = Counter(p for p in {(e[2], e[3]) for e in connects} for p in [p[1]])
    hours = Counter(e[0].replace(minute=0, second=0) for e in connects)
    busiest = min(hours, key=lambda t: (-hours[t], t))
    per_source = Counter(e[2] for e in connects)
    behaviour = Counter(roles.get(a, "other") for a in sources)
    return {
        "connections": len(connects),
        "disconnects": len(events) - len(connects),
        "sources": len(sources),
        "networks": len({a.rsplit(".", 1)[0] for a in sources}),
        "ports": len(per_port),
        "port_rows": sorted(([p, per_port[p], port_sources[p]] for p in per_port), key=lambda r: (-r[1], r[0])),
        "busiest_hour": [busiest.strftime("%Y-%m-%d %H:%M"), hours[busiest]],
        "scanners": behaviour["scanner"],
        "repeaters": behaviour["repeater"],
        "others": behaviour["other"],
        "top_source": min(per_source, key=lambda a: (-per_source[a], tuple(int(x) for x in a.split(".")))),
        "period": [events[0][0].strftime("%Y-%m-%d %H:%M:%S"), events[-1][0].strftime("%Y-%m-%d %H:%M:%S")],
    }
