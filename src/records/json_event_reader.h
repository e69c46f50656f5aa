// Reads the exporter's own JSON lines (--format jsonl) back into events:
// as it writes them, and as a collector may store them again (rsyslog's
// $!all-json: other key order, blank space between the tokens, other
// escapes). A small strict parser for this one shape: the line must be one
// JSON object (RFC 8259) in valid UTF-8, and every field that is used is
// checked before it is:
//
//   @timestamp         RFC 3339 date-time, seconds without a fraction,
//                      Z or +hh:mm / -hh:mm; year 1970 to 9999
//   event.action       "connect", "disconnect", or the scan watcher's
//                      "scan", "scan-overflow" and "scan-noise"
//   source.ip          dotted IPv4, no leading zeros; in a scan record IPv6
//                      too (any text form of RFC 4291); a scan-overflow or
//                      scan-noise record (many sources) has none
//   destination.port   1 to 65535; a connect has one, a disconnect none; a
//                      scan's is its first port (0 to 65535: a probe to
//                      port 0 is a probe too), none when it lists no port
//   observer.hostname  cleaned as --sensor is (sensor_name.h), 1 to 255 bytes
//   log.file.path      1 to 4096 bytes
//   log.offset         a whole number, 0 to 2^64 - 1
//                      (a scan record is none of log.log: its log.* are
//                      not read)
//   message            (not read, the text is made from the fields) at
//                      most 256 bytes, as the exporter writes it
//
// and for a scan record, varnholt.scan:
//
//   ports      a string of ascending ranges that do not overlap ("20-22,80",
//              at most 16 KiB), or the older array of whole numbers 0 to
//              65535, ascending, each once; empty only when every kind is
//              an ICMP one
//   kind       names of kScanKindNames, each once, at least one
//   probes     a whole number from 1
//   first      RFC 3339 as @timestamp, and the same text as it
//   last       RFC 3339, not before first
//   sources    a whole number: 1 for a scan, from 1 for scan-overflow and
//              scan-noise
//   verified   false: a half-open probe's source proves nothing
//   ports_cut  (optional) a boolean: more ports were probed than listed
//
// Any other member is kept as it is (the line is passed on whole) but must
// be valid JSON too. A field that appears twice, nesting deeper than 32
// levels, a line longer than 64 KiB or a value longer than the exporter
// writes make the line junk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/input_scanner.h"

namespace varnholt::records {

inline constexpr std::size_t kMaxJsonLine = 64 * 1024;  // line end aside
inline constexpr std::size_t kMaxLogPath = 4096;
inline constexpr std::size_t kMaxJsonMessage = 256;
inline constexpr std::size_t kMaxPortsText = 16 * 1024;
inline constexpr int kMaxJsonDepth = 32;

// One event as a JSON line tells it.
struct JsonEvent {
  RecordKind kind = RecordKind::kConnect;
  IpAddress address;
  std::uint16_t port = 0;         // connect, and a scan's lowest port
  platform::LocalTimestamp time;  // @timestamp's local reading
  std::int32_t utc_offset_s = 0;  // and its offset from UTC
  std::uint64_t log_offset = 0;
  std::string sensor;    // observer.hostname, cleaned
  std::string log_path;  // empty for a scan record
  // A scan record's varnholt.scan; ports keeps its capacity too.
  std::vector<PortRange> ports;
  std::uint32_t port_count = 0;
  std::string ports_text;  // the ranges as read
  ScanKinds kinds = 0;
  std::uint64_t probes = 0;
  std::uint64_t sources = 0;
  bool ports_cut = false;
  std::string first;  // as in the line
  std::string last;
  platform::LocalTimestamp last_time;
  std::int32_t last_utc_offset_s = 0;
};

// Reads line (without its line end; blank space around the object is
// allowed). True when it is an event, filled into event; else false, with
// why naming the first fault (a text of static storage). event's strings
// keep their capacity from call to call.
bool ParseJsonEvent(std::string_view line, JsonEvent& event, std::string_view& why,
                    JsonEventRules rules = {});

// JSON lines from raw bytes, in bounded chunks, as RecordScanner reads
// log.log: each line that is an event becomes a record (offset and length
// are the line's, its line end included) with its origin; each line that
// is not becomes one junk stretch with the reason; blank lines are
// skipped. A line longer than kMaxJsonLine is junk, and its bytes are not
// kept while the rest of it is read. A UTF-8 byte-order mark at offset 0
// is skipped.
class JsonLineScanner final : public InputScanner {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  explicit JsonLineScanner(std::uint64_t offset = 0, JsonEventRules rules = {});

  std::span<char> Space() override;
  void Scan(std::size_t count, ScanOutput& out) override;
  // A last line without its line end is taken when it is an event as it
  // stands; it is never junk before its line end comes.
  void Settle(ScanOutput& out) override;
  std::uint64_t Finish(ScanOutput& out) override;
  std::uint64_t Position() const override;
  // Here also the bytes of an overlong line read so far, which are not
  // kept in memory.
  std::size_t Held() const override;
  bool CanSettle() const override;
  void Reset(std::uint64_t offset) override;

 private:
  // The line of buffer_[begin, end); length counts its bytes in the file.
  void TakeLine(std::size_t begin, std::size_t end, std::size_t length, ScanOutput& out);
  void Compact();

  std::vector<char> buffer_;
  std::uint64_t offset_ = 0;  // the file offset of buffer_[0]
  std::size_t start_ = 0;     // first undecided byte in buffer_
  std::size_t used_ = 0;      // bytes in buffer_
  std::size_t searched_ = 0;  // bytes from start_ on known to hold no line end
  bool overlong_ = false;     // the line from overlong_at_ is too long: skipping to its end
  std::uint64_t overlong_at_ = 0;
  JsonEventRules rules_;
  JsonEvent event_;  // reused for every line
};

}  // namespace varnholt::records
