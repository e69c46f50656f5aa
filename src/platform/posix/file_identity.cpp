/*
 * Tells the identity and size of a regular file, by name or through standard input's descriptor;
 * both queries hand their stat result to one helper, so directories and other non-regular files
 * are refused in the same words.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

namespace {

// name stands for the file in the failure: its path, or "standard input".
Result<FileStatus> RegularFileStatus(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Failure{name + ": is a directory"};
  if (!S_ISREG(st.st_mode)) return Failure{name + ": not a regular file"};
  return StatusOf(st);
}

}  // namespace

Result<FileStatus> QueryRegularFile(const char* name) {
  struct stat st {};
  // stat follows a symbolic link, so the identity is that of its target.
  if (::stat(name, &st) != 0) return PosixError(name, errno);
  return RegularFileStatus(name, st);
}

Result<FileStatus> QueryStandardInput() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return PosixError("standard input", errno);
  return RegularFileStatus("standard input", st);
}

}  // namespace varnholt::platform
