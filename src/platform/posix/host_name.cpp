/*
 * Returns the system's host name, turning both a failed call and an empty name into a failure.
 */
#include "platform/host_name.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<std::string> HostName() {
  char name[256] = "";
  // The last byte is held back and stays zero, so the text is terminated even when the name fills
  // the rest.
  if (::gethostname(name, sizeof name - 1) != 0) {
    return PosixError("cannot read the host name", errno);
  }
  if (name[0] == '\0') return Failure{"the system has no host name"};
  return std::string(name);
}

}  // namespace varnholt::platform
