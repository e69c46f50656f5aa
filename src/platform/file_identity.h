// Which file a name stands for now: the identity that stays with a file when
// it is renamed (device and inode on POSIX, volume serial number and file
// index on Windows), and its size.
#pragma once

#include <cstdint>
#include <string>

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

// The status of the regular file of that name; a failure, naming it, with
// the reason when there is none (missing, a directory, a device) or it
// cannot be examined.
Result<FileStatus> QueryRegularFile(const char* name);

// True when both names are one, or stand for one existing regular file:
// what a program checks before it writes to a file that it also reads.
inline bool SameRegularFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  Result<FileStatus> fa = QueryRegularFile(a.c_str());
  Result<FileStatus> fb = QueryRegularFile(b.c_str());
  return fa && fb && fa->identity == fb->identity;
}

}  // namespace varnholt::platform
