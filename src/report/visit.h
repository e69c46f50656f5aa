// One record of a visit as the report counts it, from either kind of input.
#pragma once

#include <cstdint>
#include <vector>

#include "records/input_scanner.h"
#include "report/calendar.h"
#include "report/report_data.h"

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
// and names none; a noise record sums up the sources that stayed below the
// watcher's scan threshold, and names none either.
struct ScanRecord {
  bool overflow = false;
  bool noise = false;
  records::IpAddress address;  // IPv4 or IPv6; none for overflow and noise
  std::uint16_t sensor = 0;
  records::ScanKinds kinds = 0;
  LocalSeconds first = 0;  // @timestamp's local reading
  LocalSeconds last = 0;
  std::uint64_t probes = 0;
  std::uint64_t sources = 0;     // 1, or the sources an overflow or noise record sums up
  std::vector<PortRange> ports;  // ascending, apart
};

}  // namespace varnholt::report
