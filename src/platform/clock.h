// Local wall-clock time and pauses.
#pragma once

#include <cstdint>

namespace varnholt::platform {

// The local time as the system's local-time record gives it: plain numbers,
// month and day counted from 1.
struct LocalTimestamp {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
};

LocalTimestamp ReadLocalTime();

// Pauses the calling thread for about that many milliseconds.
void SleepMilliseconds(int milliseconds);

}  // namespace varnholt::platform
