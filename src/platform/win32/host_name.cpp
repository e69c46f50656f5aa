#include "platform/host_name.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

Result<std::string> Utf8Of(const wchar_t* wide, int length) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return Failure{"cannot convert the host name to UTF-8: " + LastErrorText()};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::string> HostName() {
  wchar_t name[256] = L"";
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
    // The NetBIOS name, where the DNS name is not set.
    size = sizeof name / sizeof name[0];
    if (!::GetComputerNameW(name, &size)) {
      return Failure{"cannot read the computer name: " + LastErrorText()};
    }
    if (size == 0) return Failure{"the computer has no name"};
  }
  return Utf8Of(name, static_cast<int>(size));
}

}  // namespace varnholt::platform
