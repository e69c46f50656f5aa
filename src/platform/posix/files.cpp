#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

struct TextReader::Impl {
  explicit Impl(int fd) : file(fd) {}
  Fd file;
  TextModeDecoder decoder;
  std::string ready;  // translated, not yet handed out
  std::size_t ready_pos = 0;
  bool at_end = false;

  // Translates more of the file; raw is how many bytes to read at most.
  void Fill(std::size_t raw) {
    char chunk[4096];
    ssize_t n = ReadSome(file.get(), chunk, raw < sizeof chunk ? raw : sizeof chunk);
    if (n <= 0) {
      decoder.Finish(ready);
      at_end = true;
      return;
    }
    if (!decoder.Feed(std::string_view(chunk, static_cast<std::size_t>(n)), ready)) at_end = true;
  }
};

TextReader::TextReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TextReader::TextReader(TextReader&&) noexcept = default;
TextReader& TextReader::operator=(TextReader&&) noexcept = default;
TextReader::~TextReader() = default;

std::optional<TextReader> TextReader::Open(const char* name) {
  // Non-blocking so that a FIFO of that name cannot hang the caller; only
  // regular files are read.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto impl = std::make_unique<Impl>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return TextReader(std::move(impl));
}

std::size_t TextReader::Read(char* buffer, std::size_t size) {
  Impl& d = *impl_;
  std::size_t given = 0;
  while (given < size) {
    if (d.ready_pos == d.ready.size()) {
      d.ready.clear();
      d.ready_pos = 0;
      if (d.at_end) break;
      // A CR LF pair shrinks to one character, so reading no more raw bytes
      // than characters still wanted never reads past what is needed.
      d.Fill(size - given);
      continue;
    }
    std::size_t take = std::min(size - given, d.ready.size() - d.ready_pos);
    std::memcpy(buffer + given, d.ready.data() + d.ready_pos, take);
    d.ready_pos += take;
    given += take;
  }
  return given;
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
