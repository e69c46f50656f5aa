// What the exporter reads LOG with: a scanner that takes the file's bytes
// in bounded chunks and hands out the events they hold, the stretches that
// hold none, and how far it has decided. Two kinds of input share it:
// log.log (RecordScanner, record_reader.h) and the exporter's own JSON
// lines (JsonLineScanner, json_event_reader.h); LogScanner (here) tells
// them apart by content, or takes the kind it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "records/field_text.h"
#include "records/ip_address.h"
#include "records/scan_kinds.h"

namespace varnholt::records {

// kScan, kScanOverflow and kScanNoise come only from JSON lines (the scan
// watcher's records); a log.log record is a connect or a disconnect.
enum class RecordKind : std::uint8_t { kConnect, kDisconnect, kScan, kScanOverflow, kScanNoise };

// "connect", "disconnect", "scan", "scan-overflow", "scan-noise": event.action.
std::string_view ActionName(RecordKind kind);

inline bool IsScan(RecordKind kind) {
  return kind == RecordKind::kScan || kind == RecordKind::kScanOverflow ||
         kind == RecordKind::kScanNoise;
}

// An overflow record merges many sources, a noise record sums up the
// sources below the scan threshold: neither names a source.
inline bool HasSource(RecordKind kind) {
  return kind != RecordKind::kScanOverflow && kind != RecordKind::kScanNoise;
}

// One record, checked: the address is IPv4 (IPv6 only in a scan record;
// none in one without a source), the port is at most 65535, and the date
// and time exist (year 1970 to 9999).
struct Record {
  RecordKind kind = RecordKind::kConnect;
  IpAddress address;
  std::uint16_t port = 0;         // connect records only; a scan's lowest port (0 with none)
  platform::LocalTimestamp time;  // a scan's first probe
  std::uint64_t offset = 0;       // where its bytes begin (a connect record's leading line end)
  std::uint32_t length = 0;       // its bytes in the file
};

// What a reader needs of a JSON line beyond the fields every use reads.
// The exporter needs log.file.path and log.offset (its alerts and forms
// name the record in its sensor's LOG); the report counts visits and names
// no record, so it reads lines that carry no log.* as well (any that are
// there are still checked).
struct JsonEventRules {
  bool log_origin_required = true;
};

// Bytes that form no event. why: the reason, when the scanner knows one
// (a JSON line); a text of static storage.
struct JunkStretch {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string_view why = {};
};

// A stretch of ScanOutput::text, or of ScanOutput::ports.
struct TextRange {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

// A scan record's own fields (varnholt.scan), checked: ports as ascending
// ranges that do not overlap, at least one unless every kind is an ICMP
// one; at least one kind; last not before first.
struct ScanFacts {
  TextRange ports;               // ranges in ScanOutput::ports
  std::uint32_t port_count = 0;  // the ports they hold
  ScanKinds kinds = 0;
  std::uint64_t probes = 0;
  std::uint64_t sources = 0;  // 1, or the sources an overflow or noise record sums up
  bool ports_cut = false;     // more ports were probed than the record lists
  TextRange first;            // RFC 3339 as in the line
  TextRange last;
  platform::LocalTimestamp last_time;  // last's local reading
  std::int32_t last_utc_offset_s = 0;  // and its offset from UTC
};

// What a JSON line says of its event beyond the record's fields: the
// sensor that saw it, the LOG it came from there and its offset in that
// LOG, the UTC offset of its time, and the line itself, to pass on as it
// was read.
struct EventOrigin {
  TextRange line;
  TextRange sensor;    // observer.hostname, cleaned as --sensor is
  TextRange log_path;  // log.file.path
  std::uint64_t log_offset = 0;
  std::int32_t utc_offset_s = 0;  // of @timestamp's local reading
  ScanFacts scan;                 // a scan record's; empty for the others
};

struct ScanOutput {
  std::vector<Record> records;
  std::vector<JunkStretch> junk;
  // For JSON lines: one origin for each record, in the same order; their
  // texts in text. Empty for log.log.
  std::vector<EventOrigin> origins;
  std::string text;
  std::vector<PortRange> ports;  // the scan records' port ranges
  void Clear() {
    records.clear();
    junk.clear();
    origins.clear();
    text.clear();
    ports.clear();
  }
  std::string_view Text(TextRange range) const {
    return std::string_view(text).substr(range.at, range.size);
  }
  std::span<const PortRange> Ports(TextRange range) const {
    return std::span<const PortRange>(ports).subspan(range.at, range.size);
  }
};

// Both readers' buffers: buffer[start, used) is not decided yet and
// offset is the file offset of buffer[0]. Moves those bytes to the front.
void CompactScanBuffer(std::vector<char>& buffer, std::uint64_t& offset, std::size_t& start,
                       std::size_t& used);

// The contract both readers keep. Offsets are the file's; whatever the
// bytes, memory stays a chunk and one event's bytes.
class InputScanner {
 public:
  virtual ~InputScanner() = default;

  // Where the next bytes of the file go: read at most its size into it,
  // then call Scan with the count. Never empty.
  virtual std::span<char> Space() = 0;

  // Takes the bytes just read into Space() and appends every event and
  // every junk stretch that they decide. Bytes that may still become an
  // event are kept for the next call.
  virtual void Scan(std::size_t count, ScanOutput& out) = 0;

  // For now there are no more bytes, and none have come for a while: an
  // event that is complete if the file ends here is taken, and a junk
  // stretch that ends here is reported.
  virtual void Settle(ScanOutput& out) = 0;

  // The file ends here for now: as Settle, then returns how many bytes are
  // left over (the start of an event that the file cuts off). They stay
  // held, Position() stays before them, and scanning may go on after it.
  virtual std::uint64_t Finish(ScanOutput& out) = 0;

  // The offset of the first byte that is not decided yet: every event
  // before it has been handed out. Resuming there later reads the same.
  virtual std::uint64_t Position() const = 0;

  // Undecided bytes held (at most one event's bytes).
  virtual std::size_t Held() const = 0;

  // True when Settle would take an event now.
  virtual bool CanSettle() const = 0;

  // Starts over at offset, dropping what is held.
  virtual void Reset(std::uint64_t offset) = 0;
};

// What LOG holds. kAuto: told by the first byte of the file that is not
// blank space (space, tab, CR, LF; a UTF-8 byte-order mark before it):
// '{' begins JSON lines, anything else log.log.
enum class InputKind : std::uint8_t { kAuto, kLog, kJsonLines };

// "auto", "log", "jsonl".
std::optional<InputKind> ParseInputKind(std::string_view name);

// The kind that the first bytes of a file tell, kAuto while they are only
// blank space (or the start of a byte-order mark).
InputKind KindOfHead(std::string_view head);

// A scanner for LOG of that kind. For kAuto it holds the bytes read until
// the kind is told (at most a chunk of blank space; more of it, or the end
// of the file, make it log.log), then hands them to the reader of that
// kind; Reset forgets the kind again, unless Tell fixed it for that file.
class LogScanner final : public InputScanner {
 public:
  explicit LogScanner(InputKind kind, JsonEventRules rules = {});
  ~LogScanner() override;

  std::span<char> Space() override;
  void Scan(std::size_t count, ScanOutput& out) override;
  void Settle(ScanOutput& out) override;
  std::uint64_t Finish(ScanOutput& out) override;
  std::uint64_t Position() const override;
  std::size_t Held() const override;
  bool CanSettle() const override;
  void Reset(std::uint64_t offset) override;

  // The file's first bytes, for a scan that starts after them (at a
  // cursor): they tell the kind when they can. No effect unless kAuto.
  void Tell(std::string_view head);

  // The kind of the current file as far as it is told.
  InputKind Kind() const { return current_; }

 private:
  InputScanner& Chosen() const;
  void Decide(InputKind kind, ScanOutput* out);

  InputKind given_;
  InputKind current_;
  std::unique_ptr<InputScanner> log_;
  std::unique_ptr<InputScanner> json_;
  std::vector<char> pending_;  // kAuto, before the kind is told
  std::size_t pending_used_ = 0;
  std::uint64_t offset_ = 0;  // where pending_ begins
};

}  // namespace varnholt::records
