/*
 * Reads standard input one chunk at a time; a short count is normal, and 0 for a non-empty buffer
 * means end of input.
 */
#include "platform/standard_input.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<std::size_t> ReadStandardInput(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return PosixError("cannot read standard input", errno);
  }
}

}  // namespace varnholt::platform
