#include "platform/standard_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnholt::platform {

std::optional<std::size_t> ReadStandardInput(char* buffer, std::size_t size, std::string& error) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    error = std::strerror(errno);
    return std::nullopt;
  }
}

}  // namespace varnholt::platform
