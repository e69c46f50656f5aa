// A closed window as one line of JSON, in the exporter's own JSON-lines
// form (Elastic Common Schema names), with the scan's details under
// varnholt.scan and the watcher's running counts under varnholt.watcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/windows.h"

namespace varnholt::scan {

// Since the watcher started: probes the kernel could not hand over (the
// socket ran full), probes merged into overflow windows, and probes the
// rules' rate limits held back (as last read from the table's counters).
struct WatcherCounts {
  std::uint64_t lost = 0;
  std::uint64_t merged = 0;
  std::uint64_t limited = 0;
};

struct RecordContext {
  std::string_view sensor;  // cleaned UTF-8 (see export/sensor_name.h)
  std::string_view first;   // RFC 3339 times of the window's first and last probe
  std::string_view last;
  WatcherCounts counts;
};

// The line without its line end. A window of one source has
// event.action "scan" and source.ip; the overflow window has
// event.action "scan-overflow" and the number of sources merged.
std::string FormatScanRecord(const ScanWindow& window, const RecordContext& context);

// The kinds in a set, in KindName's order.
std::string KindList(KindSet kinds);

}  // namespace varnholt::scan
