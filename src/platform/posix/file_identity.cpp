#include "platform/file_identity.h"

#include <sys/stat.h>

namespace varnholt::platform {

std::optional<FileStatus> QueryRegularFile(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStatus status;
  status.identity.device = static_cast<std::uint64_t>(st.st_dev);
  status.identity.index = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

}  // namespace varnholt::platform
