#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console_state.h"

namespace varnholt::platform {

namespace {

// Binary, so that the bytes given reach a console, pipe or file as they
// are: the runtime's text mode would turn each LF into CR LF.
void UseBinaryMode(std::FILE* stream) {
  int fd = ::_fileno(stream);
  if (fd >= 0) ::_setmode(fd, _O_BINARY);
}

}  // namespace

bool InitializePlatform() {
  UseBinaryMode(stdout);
  UseBinaryMode(stderr);
  PrepareConsole();
  return true;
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
