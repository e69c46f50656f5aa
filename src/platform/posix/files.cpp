#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal/raw_file.h"
#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<FileHandle> OpenRegularForReading(const char* name) {
  // Non-blocking so that a FIFO of that name cannot hang the caller.
  FileHandle file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.Valid()) return PosixError(name, errno);
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return PosixError(name, errno);
  if (!S_ISREG(st.st_mode)) return Failure{std::string(name) + ": not a regular file"};
  return file;
}

Result<std::size_t> ReadSome(const FileHandle& file, const std::string& name, char* buffer,
                             std::size_t size) {
  ssize_t n;
  do {
    n = ::read(Fd(file), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PosixError(name + ": cannot read", errno);
  return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> QueryFileSize(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 1;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<AppendFile> AppendFile::Open(const char* name) {
  FileHandle file(::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.Valid()) {
    int code = errno;
    return PosixError(std::string(name) + ": cannot open", code);
  }
  return AppendFile(std::move(file), name);
}

Result<AppendFile> AppendFile::OpenRegular(const char* name) {
  // O_NONBLOCK so that a FIFO in the file's place cannot hold the open.
  FileHandle file(
      ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!file.Valid()) {
    int code = errno;
    if (code == ELOOP) return Failure{std::string(name) + ": cannot open: a symbolic link"};
    // A FIFO without a reader, or a device without its driver.
    if (code == ENXIO) return Failure{std::string(name) + ": cannot open: not a regular file"};
    return PosixError(std::string(name) + ": cannot open", code);
  }
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return PosixError(std::string(name) + ": cannot stat", errno);
  if (!S_ISREG(st.st_mode)) return Failure{std::string(name) + ": cannot open: not a regular file"};
  int flags = ::fcntl(Fd(file), F_GETFL);
  if (flags >= 0) ::fcntl(Fd(file), F_SETFL, flags & ~O_NONBLOCK);
  return AppendFile(std::move(file), name);
}

Status AppendFile::AppendStored(std::string_view stored) {
  int fd = Fd(file_);
  ssize_t n;
  do {
    n = ::write(fd, stored.data(), stored.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<std::size_t>(n) == stored.size()) return {};
  if (n < 0) {
    int code = errno;
    return PosixError(std::string(name_) + ": cannot write", code);  // nothing landed
  }
  std::string error = std::string(name_) + ": short write (disk full?)";
  // A record lands whole or not at all: cut off the part that did land, so
  // that later records follow whole ones. An append leaves the offset just
  // past what it wrote; the cut is made only while that is the end of the
  // file, for had anyone else written meanwhile, it would take theirs too.
  // (The callers serialise their appends, and the decoy is the only writer.)
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < n || ::fstat(fd, &st) != 0 || st.st_size != end) {
    return Failure{error + "; the file may end in part of this record"};
  }
  int rc;
  do {
    rc = ::ftruncate(fd, end - n);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    return PosixError(error + "; cannot remove the part written", code);
  }
  return Failure{std::move(error)};
}

}  // namespace varnholt::platform
