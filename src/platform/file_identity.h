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

// The status of the regular file that standard input reads (redirected
// from a file with <); a failure when it reads none: a pipe, a terminal,
// a device, or no standard input at all.
Result<FileStatus> QueryStandardInput();

// True when both names are one, or stand for one existing regular file:
// what a program checks before it writes to a file that it also reads.
inline bool SameRegularFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  Result<FileStatus> fa = QueryRegularFile(a.c_str());
  Result<FileStatus> fb = QueryRegularFile(b.c_str());
  return fa && fb && fa->identity == fb->identity;
}

// True when name stands for the regular file that standard input reads:
// the same check for an input given as "-".
inline bool IsStandardInputFile(const std::string& name) {
  Result<FileStatus> in = QueryStandardInput();
  Result<FileStatus> named = QueryRegularFile(name.c_str());
  return in && named && in->identity == named->identity;
}

}  // namespace varnholt::platform
