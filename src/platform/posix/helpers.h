// Small pieces shared by the POSIX code of src/platform: this backend's
// files and src/platform/linux, which is built on it. Not for use outside
// src/platform (no OS type may leave it).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/file_identity.h"
#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::platform {

// The descriptor that a file handle owns.
inline int Fd(const FileHandle& file) { return static_cast<int>(file.Native()); }

// The descriptor that a socket owns.
inline int Fd(const Socket& socket) { return static_cast<int>(socket.Native()); }

// A file's identity and size, as stat tells them.
inline FileStatus StatusOf(const struct stat& st) {
  FileStatus status;
  status.identity.device = static_cast<std::uint64_t>(st.st_dev);
  status.identity.index = static_cast<std::uint64_t>(st.st_ino);
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

// The one way this backend turns an errno value into a failure: context
// (what was being done, naming its file once; see result.h), then the
// system's words, "log.log: Permission denied". Take code from errno before
// anything can change it.
inline Failure PosixError(std::string_view context, int code) {
  std::string reason(context);
  reason += ": ";
  reason += std::strerror(code);
  return Failure{std::move(reason)};
}

// Writes all of data to fd, again after a signal. 0 once all is written,
// else the errno value (ENOSPC for a write that took nothing); written says
// how much landed either way.
inline int WriteWhole(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// The system's words alone, for the socket calls, whose callers give the
// context themselves ("port 23: cannot listen: Permission denied").
inline Failure PosixReason(int code) { return Failure{std::strerror(code)}; }

// One receive with flags, again after a signal: data, the peer's close, or
// nothing (EAGAIN: nothing there yet, or the socket's own time limit ran
// out); anything else a failure in the system's words.
inline Result<Receipt> ReceiveOnce(const Socket& socket, char* buffer, std::size_t size,
                                   int flags) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, size, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Receipt{Received::kData, static_cast<std::size_t>(n)};
  if (n == 0) return Receipt{Received::kClosed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Receipt{};
  return PosixReason(errno);
}

}  // namespace varnholt::platform
