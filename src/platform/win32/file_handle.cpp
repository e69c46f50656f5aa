/*
 * Closes a file handle at most once, and only if it is owned.
 */
#include "platform/file_handle.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Status FileHandle::Close() {
  // Both fields are reset before the close, so a repeated call returns success without touching
  // the handle.
  std::intptr_t native = std::exchange(native_, kInvalid);
  if (!std::exchange(owned_, false) || native == kInvalid) return {};
  if (!::CloseHandle(reinterpret_cast<HANDLE>(native)))
    return WindowsError("cannot close", ::GetLastError());
  return {};
}

}  // namespace varnholt::platform
