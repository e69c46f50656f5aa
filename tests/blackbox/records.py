"""The decoy's records as the tests read them back: a regular expression
of each record's layout, the parsers of console text and log.log bytes that
use it, and the text the program writes for given records."""

import re
from collections import namedtuple
from datetime import datetime, timedelta

from target import CONSOLE_ENDL, CONSOLE_RECORD_NL, LOG_RECORD_NL

OPEN_FAILED_TEXT = "打开文件失败\r"

CONNECT_FORMAT = "\r\n发现目标:%s 攻击断口:%d 日期 %d-%d-%d 时间 %d:%d:%d\r\n"
DISCONNECT_FORMAT = "目标:%s 已经断开连接 日期 %d-%d-%d 时间 %d:%d:%d"

Record = namedtuple("Record", "kind addr port stamp")  # kind: connect/disconnect/bell/open_failed

_NUM = "(0|[1-9][0-9]*)"  # plain decimal, no leading zeros
_ADDR = r"(\d{1,3}(?:\.\d{1,3}){3})"
_STAMP = "日期 %s-%s-%s 时间 %s:%s:%s" % ((_NUM,) * 6)
_CONNECT_BODY = "发现目标:%s 攻击断口:%s %s" % (_ADDR, _NUM, _STAMP)
_DISCONNECT_BODY = "目标:%s 已经断开连接 %s" % (_ADDR, _STAMP)


def _record_patterns(record_nl, endl):
    nl = re.escape(record_nl)
    return [
        ("connect", re.compile(nl + _CONNECT_BODY + nl + re.escape(endl))),
        ("disconnect", re.compile(_DISCONNECT_BODY + re.escape(endl))),
    ]


_CONSOLE_PATTERNS = _record_patterns(CONSOLE_RECORD_NL, CONSOLE_ENDL)
_LOG_PATTERNS = _record_patterns(LOG_RECORD_NL, "")


def _parse(text, patterns, extra, partial):
    records = []
    pos = 0
    while pos < len(text):
        for literal, kind in extra:
            if text.startswith(literal, pos):
                records.append(Record(kind, None, None, None))
                pos += len(literal)
                break
        else:
            for kind, pattern in patterns:
                m = pattern.match(text, pos)
                if m:
                    groups = [int(g) for g in m.groups()[1:]]
                    port = groups.pop(0) if kind == "connect" else None
                    records.append(Record(kind, m.group(1), port, tuple(groups)))
                    pos = m.end()
                    break
            else:
                if partial:
                    break
                raise AssertionError(
                    "unexpected text at %d: %r (after %d records)" % (pos, text[pos:pos + 120], len(records)))
    return records


def parse_console(text, partial=False):
    """The records, bells and failure messages of console text that follows
    the start-up lines, each framed exactly as printed. Anything else is an
    error (unless partial: then parsing stops there)."""
    extra = [("\x07", "bell"), (OPEN_FAILED_TEXT, "open_failed")]
    return _parse(text, _CONSOLE_PATTERNS, extra, partial)


def parse_log(data):
    """The records of log.log bytes; each connect record framed by CR CR LF,
    the disconnect record with no line end. Anything else is an error."""
    return _parse(data.decode("gbk"), _LOG_PATTERNS, [], False)


def record_text(record):
    """A connect or disconnect record as the program formats it."""
    if record.kind == "connect":
        return CONNECT_FORMAT % ((record.addr, record.port) + record.stamp)
    return DISCONNECT_FORMAT % ((record.addr,) + record.stamp)


def log_bytes_of(records):
    """What log.log holds after these records: GBK, each LF stored as CR LF."""
    return "".join(record_text(r) for r in records).replace("\n", "\r\n").encode("gbk")


def console_text_of(records):
    """What the console shows for these records, each followed by a line end."""
    return "".join(record_text(r).replace("\r\n", CONSOLE_RECORD_NL) + CONSOLE_ENDL for r in records)


def kinds(records):
    return [r.kind for r in records]


def assert_plausible_times(records, before, after, slack=2.0):
    """Each record's local time lies between the wall clock times before and
    after (time.time() values)."""
    low = datetime.fromtimestamp(before) - timedelta(seconds=slack)
    high = datetime.fromtimestamp(after) + timedelta(seconds=slack)
    for r in records:
        if r.stamp is None:
            continue
        when = datetime(*r.stamp)
        if not low <= when <= high:
            raise AssertionError("record time %s not within %s .. %s" % (when, low, high))
