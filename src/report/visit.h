// One record of a visit as the report counts it, from either kind of input.
#pragma once

#include <cstdint>
#include <vector>

#include "records/input_scanner.h"
#include "report/calendar.h"

namespace varnholt::report {

enum class VisitKind : std::uint8_t { kConnect, kDisconnect };

struct Visit {
  VisitKind kind = VisitKind::kConnect;
  std::uint32_t address = 0;  // IPv4, first octet in the high byte
  std::uint16_t port = 0;     // connect records only
  std::uint16_t sensor = 0;   // an index of SensorNames
  LocalSeconds time = 0;
};

// One record of the scan watcher: probes whose source nobody verified,
// counted apart from the visits. An overflow record merges many sources
// and names none.
struct ScanRecord {
  bool overflow = false;
  std::uint32_t address = 0;  // none for an overflow record
  std::uint16_t sensor = 0;
  records::ScanKinds kinds = 0;
  LocalSeconds first = 0;  // @timestamp's local reading
  LocalSeconds last = 0;
  std::uint64_t probes = 0;
  std::uint64_t sources = 0;         // 1, or the sources an overflow record merged
  std::vector<std::uint16_t> ports;  // ascending, each once
};

}  // namespace varnholt::report
