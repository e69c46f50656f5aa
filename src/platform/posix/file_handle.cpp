#include "platform/file_handle.h"

#include <unistd.h>

#include <cerrno>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Status FileHandle::Close() {
  int fd = static_cast<int>(std::exchange(native_, kInvalid));
  if (!std::exchange(owned_, false) || fd < 0) return {};
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd) != 0) return PosixError("cannot close", errno);
  return {};
}

}  // namespace varnholt::platform
