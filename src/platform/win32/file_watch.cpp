// Windows: the change notifications of a directory cannot tell appends to
// an open file reliably (the size is updated lazily), so the file is looked
// at after each pause instead.
#include "platform/file_watch.h"

#include <windows.h>

#include "platform/stop_wakeup.h"

namespace varnholt::platform {

struct FileWatch::Impl {};

FileWatch::FileWatch(const char*) : impl_(std::make_unique<Impl>()) {}

FileWatch::~FileWatch() = default;

bool FileWatch::Watching() const { return false; }

bool FileWatch::Wait(int limit_ms) {
  std::intptr_t stop = StopWakeup();
  if (stop != -1) {
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(stop), static_cast<DWORD>(limit_ms));
  } else {
    ::Sleep(static_cast<DWORD>(limit_ms));
  }
  return true;
}

}  // namespace varnholt::platform
