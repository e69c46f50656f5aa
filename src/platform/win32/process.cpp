#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/internal/console_state.h"

namespace varnholt::platform {

void InitializePlatform() {
  // stdout and stderr stay in the runtime's text mode: a line end reaches a
  // console, pipe or file as CR LF, as Windows programs write it.
  PrepareConsole();
}

void HideConsole() {
  // Only the window of our own console: the first console window on the
  // desktop may belong to another program. The process runs on unseen.
  HWND window = ::GetConsoleWindow();
  if (window != nullptr) ::ShowWindow(window, SW_HIDE);
}

void EndProcess(int code) {
  RestoreConsoleModes();
  std::fflush(nullptr);
  // TerminateProcess runs no static destructors and no DLL detach code, so
  // a listener thread that holds a lock cannot hold up the end.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::_exit(code);
}

}  // namespace varnholt::platform
