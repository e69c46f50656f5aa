#include "platform/host_name.h"

#include <windows.h>

namespace varnholt::platform {

std::string HostName() {
  char name[256] = "";
  DWORD size = sizeof name;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size) || size == 0) {
    size = sizeof name;
    if (!::GetComputerNameA(name, &size) || size == 0) return "localhost";
  }
  return std::string(name, size);
}

}  // namespace varnholt::platform
