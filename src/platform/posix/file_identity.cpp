#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<FileStatus> QueryRegularFile(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) return PosixError(name, errno);
  if (S_ISDIR(st.st_mode)) return Failure{std::string(name) + ": is a directory"};
  if (!S_ISREG(st.st_mode)) return Failure{std::string(name) + ": not a regular file"};
  return StatusOf(st);
}

}  // namespace varnholt::platform
