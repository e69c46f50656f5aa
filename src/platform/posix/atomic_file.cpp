#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/directory.h"

namespace varnholt::platform {

namespace {

std::string Failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool WriteWhole(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool ReplaceFileAtomically(const char* name, std::string_view contents, std::string& error) {
  std::string temp = std::string(name) + ".tmp";
  // O_NONBLOCK: a FIFO put at the temporary name fails the open at once
  // instead of waiting for a reader; on a regular file it changes nothing.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = Failed(("cannot create " + temp).c_str());
    return false;
  }
  bool ok = WriteWhole(fd, contents);
  if (!ok) error = Failed(("cannot write " + temp).c_str());
  if (ok && ::fsync(fd) != 0) {
    error = Failed(("cannot sync " + temp).c_str());
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = Failed(("cannot close " + temp).c_str());
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), name) != 0) {
    error = Failed(("cannot rename " + temp).c_str());
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts only once the directory is on the disk.
  int dir = ::open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0 && errno != EINVAL) {
      error = Failed("cannot sync the directory");
      ok = false;
    }
    ::close(dir);
  }
  return ok;
}

SmallFileStatus ReadSmallFile(const char* name, std::size_t max_size, std::string& contents,
                              std::string& error) {
  contents.clear();
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return SmallFileStatus::kMissing;
    error = std::strerror(errno);
    return SmallFileStatus::kFailed;
  }
  struct stat st {};
  SmallFileStatus status = SmallFileStatus::kRead;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    status = SmallFileStatus::kFailed;
  } else {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        status = SmallFileStatus::kFailed;
        break;
      }
      if (n == 0) break;
      if (contents.size() + static_cast<std::size_t>(n) > max_size) {
        error = "larger than " + std::to_string(max_size) + " bytes";
        status = SmallFileStatus::kTooLarge;
        break;
      }
      contents.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (status != SmallFileStatus::kRead) contents.clear();
  return status;
}

}  // namespace varnholt::platform
