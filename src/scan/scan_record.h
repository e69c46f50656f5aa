// A scan as one line of JSON, in the exporter's own JSON-lines form
// (Elastic Common Schema names), with the scan's details under
// varnholt.scan and the watcher's running counts under varnholt.watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scan/scan_table.h"

namespace varnholt::scan {

// Since the watcher started: probes the kernel could not hand over (the
// socket ran full), probes merged into overflow scans, and probes the
// rules' rate limits held back (as last read from the table's counters).
struct WatcherCounts {
  std::uint64_t lost = 0;
  std::uint64_t merged = 0;
  std::uint64_t limited = 0;
};

struct RecordContext {
  std::string_view sensor;  // cleaned UTF-8 (see records/sensor_name.h)
  std::string_view first;   // RFC 3339 times of the scan's first and last probe
  std::string_view last;
  WatcherCounts counts;
};

// The ports string stops at a range boundary before it passes this.
inline constexpr std::size_t kMostPortText = 16 * 1024;

// The line without its line end. A scan of one source has event.action
// "scan" and source.ip; an overflow scan "scan-overflow", the noise
// summary "scan-noise", both with the number of sources instead.
std::string FormatScanRecord(const ScanWindow& window, const RecordContext& context);

}  // namespace varnholt::scan
