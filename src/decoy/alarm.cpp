#include "decoy/alarm.h"

#include "platform/clock.h"
#include "platform/console.h"

namespace varnholt::decoy {

namespace {
constexpr int kBellsPerPhase = 10;
constexpr int kShortPauseMs = 100;
constexpr int kLongPauseMs = 300;
}  // namespace

void RingAlarm() {
  for (int pause : {kShortPauseMs, kLongPauseMs}) {
    for (int i = 0; i < kBellsPerPhase; ++i) {
      platform::WriteConsoleText("\a");
      platform::SleepMilliseconds(pause);
    }
  }
}

}  // namespace varnholt::decoy
