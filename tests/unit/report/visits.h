// Visits made by hand for the report's tests: a time base, an address from
// its octets, a connect at a time, and the counts of a list of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "report/aggregator.h"

namespace varnholt::report {

inline constexpr LocalSeconds kHour = 3600;
inline constexpr LocalSeconds kDay = kSecondsPerDay;
// 2026-12-21 00:00:00, a Monday.
inline const LocalSeconds kT0 = DaysFromCivil(2026, 12, 21) * kDay;

inline std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

inline Visit Connect(std::uint32_t address, std::uint16_t port, LocalSeconds t,
                     std::uint16_t sensor = 0) {
  return Visit{VisitKind::kConnect, address, port, sensor, t};
}

inline ReportData Aggregate(const std::vector<Visit>& visits, Period period = {},
                            std::size_t top = 20) {
  Aggregator a(period);
  a.Add(visits);
  return a.Finish(top);
}

}  // namespace varnholt::report
