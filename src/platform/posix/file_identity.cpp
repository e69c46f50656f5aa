#include "platform/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnholt::platform {

namespace {

Result<FileStatus> RegularFileStatus(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Failure{"is a directory"};
  if (!S_ISREG(st.st_mode)) return Failure{"not a regular file"};
  FileStatus status;
  status.identity.device = static_cast<std::uint64_t>(st.st_dev);
  status.identity.index = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

}  // namespace

Result<FileStatus> QueryRegularFile(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) return Failure{std::strerror(errno)};
  return RegularFileStatus(st);
}

Result<FileStatus> QueryStandardInput() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return Failure{std::strerror(errno)};
  return RegularFileStatus(st);
}

}  // namespace varnholt::platform
