#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory.h"
#include "platform/posix/helpers.h"

namespace varnholt::platform {

namespace {

// A new file at name, or -1 with errno. O_EXCL with O_CREAT opens nothing
// that exists, a link included; what stands there is removed once (the
// link itself, not what it points to) and the creation tried again.
// O_NONBLOCK keeps an open from ever waiting (a FIFO cannot be created so,
// but costs nothing to guard against).
int CreateNew(const char* name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(name, kFlags, 0644);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (::unlink(name) != 0) return -1;
  return ::open(name, kFlags, 0644);
}

// The failure of a step on the file named: "cannot STEP NAME: reason", with
// errno read before the text is put together.
Failure StepFailed(const char* step, const std::string& name) {
  int code = errno;
  return PosixError(std::string("cannot ") + step + " " + name, code);
}

Status WriteAndSync(int fd, const std::string& temp, std::string_view contents) {
  std::size_t written = 0;
  if (const int code = WriteWhole(fd, contents, written); code != 0) {
    errno = code;
    return StepFailed("write", temp);
  }
  if (::fsync(fd) != 0) return StepFailed("sync", temp);
  return {};
}

}  // namespace

Status ReplaceFileAtomically(const char* name, std::string_view contents) {
  std::string temp = std::string(name) + ".tmp";
  int fd = CreateNew(temp.c_str());
  if (fd < 0) return StepFailed("create", temp);
  Status status = WriteAndSync(fd, temp, contents);
  if (::close(fd) != 0 && status) status = StepFailed("close", temp);
  if (status && ::rename(temp.c_str(), name) != 0) status = StepFailed("rename", temp);
  if (!status) {
    ::unlink(temp.c_str());
    return status;
  }
  // The rename itself lasts only once the directory is on the disk.
  const std::string directory = DirectoryOf(name);
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0 && errno != EINVAL) status = StepFailed("sync the directory", directory);
    ::close(dir);
  }
  return status;
}

Result<std::optional<std::string>> ReadSmallFile(const char* name, std::size_t max_size) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return PosixError(name, errno);
  }
  struct stat st {};
  std::string contents;
  Status status;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = Failure{std::string(name) + ": not a regular file"};
  } else {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = PosixError(name, errno);
        break;
      }
      if (n == 0) break;
      if (contents.size() + static_cast<std::size_t>(n) > max_size) {
        status =
            Failure{std::string(name) + ": larger than " + std::to_string(max_size) + " bytes"};
        break;
      }
      contents.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!status) return status.failure();
  return std::optional<std::string>(std::move(contents));
}

}  // namespace varnholt::platform
