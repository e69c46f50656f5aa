// ReadFile on the native handle: no runtime buffer and no text-mode
// translation, so CR LF and Ctrl-Z reach the caller as they are.
#include "platform/standard_input.h"

#include <windows.h>

#include <algorithm>

#include "error_text.h"

namespace varnholt::platform {

std::optional<std::size_t> ReadStandardInput(char* buffer, std::size_t size, std::string& error) {
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;  // no input: nothing to read
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (::ReadFile(handle, buffer, want, &got, nullptr)) return static_cast<std::size_t>(got);
  // The writer of a pipe went away: that is its end.
  if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
  error = LastErrorText();
  return std::nullopt;
}

}  // namespace varnholt::platform
