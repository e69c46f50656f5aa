#include "platform/threads.h"

#include <process.h>
#include <windows.h>

#include <memory>
#include <new>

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

// The spin count of the Windows heap's own lock.
constexpr DWORD kSpinCount = 4000;

CRITICAL_SECTION& Native(unsigned char* storage) {
  return *reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

BriefLock::BriefLock() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof native_ && alignof(CRITICAL_SECTION) <= 16);
  ::new (native_) CRITICAL_SECTION;
  ::InitializeCriticalSectionAndSpinCount(&Native(native_), kSpinCount);
}

BriefLock::~BriefLock() { ::DeleteCriticalSection(&Native(native_)); }
void BriefLock::lock() { ::EnterCriticalSection(&Native(native_)); }
void BriefLock::unlock() { ::LeaveCriticalSection(&Native(native_)); }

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
