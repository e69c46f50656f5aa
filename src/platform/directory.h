// The names in a directory.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace varnholt::platform {

// The names of the entries in directory, without "." and ".."; a failure,
// naming the directory, with the system's reason when it cannot be read.
Result<std::vector<std::string>> DirectoryEntries(const char* directory);

// The directory part of a path ("." when it has none), and a name joined to
// a directory, with the system's separators.
std::string DirectoryOf(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace varnholt::platform
