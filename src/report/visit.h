// One record of a visit as the report counts it, from either kind of input.
#pragma once

#include <cstdint>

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

}  // namespace varnholt::report
