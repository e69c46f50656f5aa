/*
 * Reads the local time to the second and pauses the calling thread.
 */
#include "platform/clock.h"

#include <windows.h>

namespace varnholt::platform {

LocalTimestamp ReadLocalTime() {
  SYSTEMTIME local;
  ::GetLocalTime(&local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// Negative values become 0: cast to DWORD, -1 would be INFINITE.
void SleepMilliseconds(int milliseconds) {
  ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}

}  // namespace varnholt::platform
