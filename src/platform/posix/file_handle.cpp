#include "platform/file_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnholt::platform {

Status FileHandle::Close() {
  int fd = static_cast<int>(std::exchange(native_, kInvalid));
  if (!std::exchange(owned_, false) || fd < 0) return {};
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0) return Failure{std::strerror(errno)};
  return {};
}

}  // namespace varnholt::platform
