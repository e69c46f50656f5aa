#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<OutputFile> OutputFile::OpenAppend(const char* name) {
  // Non-blocking only for the open, so that a FIFO without a reader fails
  // at once instead of waiting for one without end.
  int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return PosixError(name, errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OutputFile(FileHandle(fd), name);
}

Result<OutputFile> OutputFile::StandardOutput() {
  return OutputFile(FileHandle::Borrow(STDOUT_FILENO), "standard output");
}

Status OutputFile::WriteAll(std::string_view data, std::size_t& written) {
  written = 0;
  if (!Valid()) return Failure{"not open"};
  if (const int code = WriteWhole(Fd(file_), data, written); code != 0) {
    return PosixError(name_, code);
  }
  return {};
}

Status OutputFile::Sync() {
  if (!Valid()) return Failure{"not open"};
  if (::fdatasync(Fd(file_)) == 0) return {};
  // Pipes, terminals and sockets cannot be synced: nothing waits there.
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return {};
  return PosixError(name_, errno);
}

std::optional<std::uint64_t> OutputFile::RegularFileSize() const {
  struct stat st {};
  if (!Valid() || ::fstat(Fd(file_), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Status OutputFile::TruncateTo(std::uint64_t size) {
  // Covers an invalid handle too. An empty file passes, since the optional then holds 0.
  if (!RegularFileSize()) return Failure{name_ + ": not a regular file"};
  int rc;
  do {
    // A size beyond the current end lengthens the file with zero bytes.
    rc = ::ftruncate(Fd(file_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PosixError(name_, errno);
  return {};
}

}  // namespace varnholt::platform
