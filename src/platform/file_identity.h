// Which file a name stands for now: the identity that stays with a file when
// it is renamed (device and inode on POSIX, volume serial number and file
// index on Windows), and its size.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace varnholt::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
  FileIdentity identity;
  std::uint64_t size = 0;
};

// The status of the regular file of that name; a failure with the reason
// when there is none (missing, a directory, a device) or it cannot be
// examined. Reasons are the system's words; the caller names the file.
Result<FileStatus> QueryRegularFile(const char* name);

}  // namespace varnholt::platform
