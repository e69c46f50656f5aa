#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/raw_file.h"
#include "platform/text_mode.h"

namespace varnholt::platform {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (data may be lost).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

void RawReadFile::Close() {
  if (native_ != kInvalid) ::close(static_cast<int>(native_));
  native_ = kInvalid;
}

RawReadFile RawReadFile::OpenRegular(const char* name) {
  // Non-blocking so that a FIFO of that name cannot hang the caller.
  RawReadFile file(::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (file.Valid() && (::fstat(static_cast<int>(file.native_), &st) != 0 || !S_ISREG(st.st_mode))) {
    file.Close();
  }
  return file;
}

std::size_t RawReadFile::ReadSome(char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(native_), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::uint64_t> QueryFileSize(const char* name) {
  struct stat st {};
  if (::stat(name, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 1;
  return static_cast<std::uint64_t>(st.st_size);
}

AppendResult AppendText(const char* name, std::string_view text) {
  AppendResult result;
  std::string stored = EncodeTextMode(text);
  Fd file(::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    result.error = std::string("cannot open: ") + std::strerror(errno);
    return result;
  }
  ssize_t n;
  do {
    n = ::write(file.get(), stored.data(), stored.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    result.error = std::string("cannot write: ") + std::strerror(errno);
  } else if (static_cast<std::size_t>(n) != stored.size()) {
    result.error = "short write (disk full?)";
  } else if (!file.Close()) {
    result.error = std::string("cannot close: ") + std::strerror(errno);
  } else {
    result.stored = true;
  }
  return result;
}

}  // namespace varnholt::platform
