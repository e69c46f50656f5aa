#!/bin/sh
# The obvious shell pipeline that the exporter is measured against: GBK to
# UTF-8 with iconv, then a mawk script that prints one JSON line per record
# with the same fields as `varnholt-export --format jsonl`.
#   bench/export_yardstick.sh LOG SENSOR > out.jsonl
set -eu
log=$1
sensor=$2
iconv -f GBK -t UTF-8 "$log" | mawk -v path="$log" -v sensor="$sensor" '
BEGIN { RS = "\r\r\n"; pos = 0 }
{
  start = pos
  # Offsets count the GBK bytes of log.log: each of the twelve Chinese
  # characters of a record is three bytes in UTF-8 and two in GBK.
  pos += length($0) + 3
  if ($0 == "") next
  if ($3 != "日期" || $5 != "时间") next
  split($4, d, "-"); split($6, t, ":")
  secs = mktime(d[1] " " d[2] " " d[3] " " t[1] " " t[2] " " t[3])
  stamp = strftime("%Y-%m-%dT%H:%M:%S%z", secs)
  stamp = substr(stamp, 1, 22) ":" substr(stamp, 23)
  if (index($1, "发现目标:") == 1) {
    # A connect record: its bytes begin at the leading line end.
    ip = substr($1, 14); port = substr($2, 14); action = "connect"; kind = "start"
    offset = start - 3 - 12 * gbk_shift
  } else {
    ip = substr($1, 8); port = ""; action = "disconnect"; kind = "end"
    offset = start - 12 * gbk_shift
  }
  gbk_shift++
  printf "{\"@timestamp\":\"%s\",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],\"type\":[\"connection\",\"%s\"],\"action\":\"%s\",\"dataset\":\"varnholt.connection\"},\"source\":{\"ip\":\"%s\"},", stamp, kind, action, ip
  if (port != "") printf "\"destination\":{\"port\":%s},", port
  printf "\"observer\":{\"hostname\":\"%s\",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"1.0\"},\"log\":{\"file\":{\"path\":\"%s\"},\"offset\":%d},\"message\":\"%s\"}\n", sensor, path, offset, $0
}'
