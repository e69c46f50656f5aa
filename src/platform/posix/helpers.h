// Small pieces shared by this backend's files; not for use outside
// src/platform/posix.
#pragma once

#include <sys/stat.h>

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

// The system's words alone, for the socket calls, whose callers give the
// context themselves ("port 23: cannot listen: Permission denied").
inline Failure PosixReason(int code) { return Failure{std::strerror(code)}; }

}  // namespace varnholt::platform
