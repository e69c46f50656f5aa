/*
 * Reads the wall clock as local calendar fields, and sleeps for the whole span asked even when
 * signals interrupt it.
 */
#include "platform/clock.h"

#include <ctime>

namespace varnholt::platform {

LocalTimestamp ReadLocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto field = [](int v) { return static_cast<std::uint16_t>(v); };
  return {field(local.tm_year + 1900), field(local.tm_mon + 1), field(local.tm_mday),
          field(local.tm_hour),        field(local.tm_min),     field(local.tm_sec)};
}

void SleepMilliseconds(int milliseconds) {
  // 1500 gives 1 s and 500000000 ns; an interrupted nanosleep leaves the unslept rest in left for
  // the next round.
  timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0) {
  }
}

}  // namespace varnholt::platform
