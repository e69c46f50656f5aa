#include "platform/standard_input.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    return Failure{"cannot read standard input: there is none"};
  }
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(input, buffer, wanted, &n, nullptr)) {
    DWORD code = ::GetLastError();
    // The writer of a pipe closed its end: that is the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return WindowsError("cannot read standard input", code);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace varnholt::platform
