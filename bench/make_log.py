#!/usr/bin/env python3
"""Writes a log.log of N records with the decoy's exact bytes, for the
exporter's and the report's benchmarks (which also import write_log).

    python3 bench/make_log.py OUT [--records N] [--seed S]

Connect records are stored as CR CR LF, text, CR CR LF; about one visitor in
three also gets a disconnect record (text, no line end), as a decoy's log
reads after visitors that answer and close. Times advance by a second every
few records from a fixed start, so the file is the same for the same seed.
"""

import argparse
import random
from datetime import datetime, timedelta

CONNECT = "\r\n发现目标:%s 攻击断口:%d 日期 %d-%d-%d 时间 %d:%d:%d\r\n"
DISCONNECT = "目标:%s 已经断开连接 日期 %d-%d-%d 时间 %d:%d:%d"
PORTS = [21, 22, 23, 80, 135, 139, 443, 445, 1433, 3306, 3389, 5900, 8080]


def stored(text):
    # log.log is written in text mode: each LF is stored as CR LF.
    return text.replace("\n", "\r\n").encode("gbk")


def random_address(i, rng):
    """Nearly every visit from a new source."""
    return "%d.%d.%d.%d" % (rng.randrange(1, 224), rng.randrange(256),
                            rng.randrange(256), rng.randrange(1, 255))


def write_log(path, records, address_of=random_address, seed=1):
    """A log.log of `records` records; address_of(i, rng) names the source
    of the i-th visit. One visitor in three also disconnects."""
    rng = random.Random(seed)
    when = datetime(2026, 12, 18, 23, 59, 0)
    written, i, chunk = 0, 0, []
    with open(path, "wb") as out:
        while written < records:
            address = address_of(i, rng)
            i += 1
            if rng.random() < 0.3:
                when += timedelta(seconds=1)
            t = (when.year, when.month, when.day, when.hour, when.minute, when.second)
            chunk.append(stored(CONNECT % ((address, rng.choice(PORTS)) + t)))
            written += 1
            if written < records and rng.random() < 0.33:
                chunk.append(stored(DISCONNECT % ((address,) + t)))
                written += 1
            if len(chunk) >= 10000:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    write_log(args.out, args.records, seed=args.seed)


if __name__ == "__main__":
    main()
