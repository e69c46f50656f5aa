#include "platform/threads.h"

#include <process.h>
#include <windows.h>

#include <memory>

namespace varnholt::platform {

namespace {

// Enough for the dialogue's 9000-byte block and the formatting buffers.
// Only reserved, so thousands of threads do not commit it up front.
constexpr unsigned kStackBytes = 256 * 1024;

// noexcept: an exception leaving the body ends the process, as it would
// with std::thread, instead of unwinding into the system's frames.
unsigned __stdcall RunBody(void* arg) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

bool StartThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // _beginthreadex rather than CreateThread: the body uses the C runtime.
  // Console control events arrive on a thread of their own on Windows, so
  // the new thread needs nothing to keep them away from it.
  std::uintptr_t started = ::_beginthreadex(nullptr, kStackBytes, RunBody, owned.get(),
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return false;
  owned.release();
  // Detached: nobody waits for the thread, it runs on without its handle.
  ::CloseHandle(reinterpret_cast<HANDLE>(started));
  return true;
}

}  // namespace varnholt::platform
