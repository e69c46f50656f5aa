// Turns the bytes of one input into visits and scan records, through the
// records' own scanner (records/input_scanner.h): the kind told from the
// content as the exporter tells it (JSON lines begin with '{' after any
// blank space; anything else is log.log), the same framing, limits and
// rules for bad input. Bytes that form no record (or no usable event line)
// are skipped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/input_scanner.h"
#include "report/sensor_names.h"
#include "report/visit.h"

namespace varnholt::report {

// kAuto while the kind is not told yet.
using records::InputKind;

// The visit that one JSON line describes, read by the exporter's own
// reader (records/json_event_reader.h) with every check it makes, but for
// log.file.path and log.offset, which the report does not use and need
// not be there: @timestamp (its local reading), event.action, source.ip,
// destination.port (connect only) and observer.hostname. false when the
// line is no such event.
bool ParseEventLine(std::string_view line, SensorNames& sensors, Visit& visit);

// What one JSON line is to the report: a visit, a scan record (the scan
// watcher's "scan" or "scan-overflow", checked as the exporter checks it),
// or neither.
enum class LineKind : std::uint8_t { kNone, kVisit, kScan };
LineKind ReadEventLine(std::string_view line, SensorNames& sensors, Visit& visit, ScanRecord& scan);

class InputReader {
 public:
  // log_sensor: the sensor of log.log records (which name none).
  InputReader(SensorNames& sensors, std::uint16_t log_sensor);

  // Takes the next bytes of the input; appends the visits they complete,
  // and keeps the scan records among them in Scans() (for the caller to
  // take and clear: at most a feed's worth is held).
  void Feed(std::string_view bytes, std::vector<Visit>& out);
  // The input has ended: a last line without its line end still counts,
  // the start of a record cut off is skipped.
  void Finish(std::vector<Visit>& out);

  InputKind Kind() const { return scanner_.Kind(); }
  std::uint64_t SkippedBytes() const { return skipped_; }
  std::uint64_t Records() const { return records_; }  // visits and scans
  std::vector<ScanRecord>& Scans() { return scans_; }

 private:
  void Take(std::vector<Visit>& out);

  SensorNames& sensors_;
  std::uint16_t log_sensor_;
  records::LogScanner scanner_;
  records::ScanOutput scan_;
  std::uint64_t skipped_ = 0;
  std::uint64_t records_ = 0;
  std::vector<ScanRecord> scans_;
};

}  // namespace varnholt::report
