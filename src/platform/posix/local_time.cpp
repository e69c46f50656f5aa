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
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return Failure{"outside the range of this system's time"};
  return static_cast<std::int64_t>(t);
}

}  // namespace varnholt::platform
