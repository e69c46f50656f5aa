/*
 * Converts between local calendar fields and epoch seconds under the system's time zone rules,
 * with mktime one way and localtime_r the other. A tm counts years from 1900 and months from 0,
 * hence the shifts in both directions.
 */
#include "platform/local_time.h"

#include <ctime>

namespace varnholt::platform {

Result<std::int64_t> LocalTimeToEpochSeconds(const LocalTimestamp& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;  // the rules decide whether summer time is in force
  // mktime normalises fields that are out of range instead of refusing them: 31 April is taken as
  // 1 May.
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return Failure{"outside the range of this system's time"};
  return static_cast<std::int64_t>(t);
}

Result<LocalTimestamp> LocalTimeAt(std::int64_t epoch_seconds) {
  auto t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return Failure{"outside the range of this system's time"};
  auto field = [](int v) { return static_cast<std::uint16_t>(v); };
  return LocalTimestamp{field(tm.tm_year + 1900), field(tm.tm_mon + 1), field(tm.tm_mday),
                        field(tm.tm_hour),        field(tm.tm_min),     field(tm.tm_sec)};
}

}  // namespace varnholt::platform
