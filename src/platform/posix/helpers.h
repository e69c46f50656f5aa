// Small pieces shared by this backend's files; not for use outside
// src/platform/posix.
#pragma once

#include "platform/file_handle.h"
#include "platform/sockets.h"

namespace varnholt::platform {

// The descriptor that a file handle owns.
inline int Fd(const FileHandle& file) { return static_cast<int>(file.Native()); }

// The descriptor that a socket owns.
inline int Fd(const Socket& socket) { return static_cast<int>(socket.Native()); }

}  // namespace varnholt::platform
