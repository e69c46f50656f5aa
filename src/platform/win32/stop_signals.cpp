#include "platform/stop_signals.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/internal/stop_wakeup.h"

namespace varnholt::platform {

namespace {

// Without the event, the stop flag is looked at this often.
constexpr DWORD kPollMs = 30;
// After a close of the console window or a shutdown the system ends the
// process once the handler returns (or after about 5 s); until then the
// main thread can end it itself, after saving what it has.
constexpr DWORD kCloseGraceMs = 4000;

std::atomic<bool> g_stop{false};
HANDLE g_event = nullptr;  // manual reset; lives until the process ends

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop.store(true);
      if (g_event != nullptr) ::SetEvent(g_event);
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallStopSignals() {
  if (g_event != nullptr) return;
  g_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return g_stop.load(); }

bool PauseUnlessStopped(int milliseconds) {
  if (g_stop.load()) return true;
  DWORD limit = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  if (g_event != nullptr) {
    ::WaitForSingleObject(g_event, limit);
    return g_stop.load();
  }
  // Without the event, the flag is looked at in slices.
  for (DWORD waited = 0; !g_stop.load() && (limit == INFINITE || waited < limit);
       waited += kPollMs) {
    ::Sleep(limit == INFINITE ? kPollMs : std::min(kPollMs, limit - waited));
  }
  return g_stop.load();
}

std::intptr_t StopWakeup() { return reinterpret_cast<std::intptr_t>(g_event); }

}  // namespace varnholt::platform
