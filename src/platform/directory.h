// The names in a directory.
#pragma once

#include <string>
#include <vector>

namespace varnholt::platform {

// The names of the entries in directory, without "." and ".."; empty when it
// cannot be read.
std::vector<std::string> DirectoryEntries(const char* directory);

// The directory part of a path ("." when it has none), and a name joined to
// a directory, with the system's separators.
std::string DirectoryOf(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace varnholt::platform
