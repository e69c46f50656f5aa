/*
 * Lists a directory's names, and splits or joins paths purely as text with '/' as the separator;
 * the path helpers never look at the disk.
 */
#include "platform/directory.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

Result<std::vector<std::string>> DirectoryEntries(const char* directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory);
  if (dir == nullptr) return PosixError(directory, errno);
  // readdir tells its end from an error only through errno.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno; on an error the names gathered so far are
  // dropped.
  int error = errno;
  ::closedir(dir);
  if (error != 0) return PosixError(directory, error);
  return names;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/log" gives "/", where cutting at the slash would leave an empty string; "a/log" gives "a".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace varnholt::platform
