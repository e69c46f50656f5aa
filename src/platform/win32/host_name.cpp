/*
 * Returns the machine's DNS host name as UTF-8, or its NetBIOS name when the DNS query fails or
 * gives an empty name.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<std::string> HostName() {
  wchar_t name[256] = L"";
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
    // The NetBIOS name, where the DNS name is not set.
    size = sizeof name / sizeof name[0];
    if (!::GetComputerNameW(name, &size)) {
      return WindowsError("cannot read the computer name", ::GetLastError());
    }
    if (size == 0) return Failure{"the computer has no name"};
  }
  // On success size holds the length without the terminating null, so the null stays out of the
  // result.
  std::optional<std::string> utf8 = WideToUtf8(name, static_cast<int>(size));
  if (!utf8) return WindowsError("cannot convert the host name to UTF-8", ::GetLastError());
  return *utf8;
}

}  // namespace varnholt::platform
