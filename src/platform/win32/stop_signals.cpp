#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

#include "platform/stop_wakeup.h"

namespace varnholt::platform {

namespace {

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
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process once the handler returns: give the
        // main thread a moment to deliver and save what it has.
        ::Sleep(2000);
      }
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
  if (g_event != nullptr) {
    ::WaitForSingleObject(g_event, static_cast<DWORD>(milliseconds));
  } else {
    ::Sleep(static_cast<DWORD>(milliseconds));
  }
  return g_stop.load();
}

}  // namespace varnholt::platform
