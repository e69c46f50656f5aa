/*
 * Opens regular files read-only and reads them at offsets the caller gives. Reads go through
 * pread, which leaves the descriptor's own position alone, so no call depends on where an earlier
 * one ended.
 */
#include "platform/positioned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<PositionedFile> PositionedFile::Open(const char* name) {
  // Non-blocking, so that a FIFO of that name cannot hang the open.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PosixError(name, errno);
  PositionedFile file(fd, name);
  struct stat st {};
  // Asks the descriptor, not the name, so the checks below concern the very file that was opened.
  if (::fstat(fd, &st) != 0) return PosixError(name, errno);
  if (S_ISDIR(st.st_mode)) return Failure{file.name_ + ": is a directory"};
  if (!S_ISREG(st.st_mode)) return Failure{file.name_ + ": not a regular file"};
  return file;
}

// Returns less than size only at the end of the file: 100 bytes from offset 50 of a 120-byte file
// give 70.
Result<std::size_t> PositionedFile::ReadAt(std::uint64_t offset, char* buffer,
                                           std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(Fd(file_), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the strings are built, which could change errno.
      int code = errno;
      return PosixError("cannot read " + name_ + " at offset " + std::to_string(offset + done),
                        code);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<FileStatus> PositionedFile::Status() const {
  struct stat st {};
  if (::fstat(Fd(file_), &st) != 0) return PosixError(name_, errno);
  return StatusOf(st);
}

}  // namespace varnholt::platform
