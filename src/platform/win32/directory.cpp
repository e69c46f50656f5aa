/*
 * Lists the names in a directory, and splits and joins paths purely as text, without asking
 * whether they exist.
 */
#include "platform/directory.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<std::vector<std::string>> DirectoryEntries(const char* directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileA(JoinPath(directory, "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return WindowsError(directory, ::GetLastError());
  do {
    std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileA(find, &data));
  // Read before FindClose can change it. Any code but the normal end of the listing drops the
  // names gathered, so a partial list is never returned.
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return WindowsError(directory, code);
  return names;
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:log.log" names the current directory of drive C.
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // A root keeps its slash: "C:\log.log" gives "C:\", because "C:" alone would mean the drive's
  // current directory.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() &&
      (directory.back() == '/' || directory.back() == '\\' || directory.back() == ':')) {
    // No separator after a colon either: "C:" and "log.log" give "C:log.log", still relative to
    // that drive's current directory.
    return directory + name;
  }
  return directory + "\\" + name;
}

}  // namespace varnholt::platform
