#include "platform/file_identity.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<FileStatus> QueryRegularFile(const char* name) {
  // No access asked for: only the file's information is read, and nobody
  // else's use of it is disturbed. A directory opens only with backup
  // semantics, so without them it fails here as "access denied".
  HANDLE handle =
      ::CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(name, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  Result<FileStatus> status = Failure{std::string(name) + ": not a regular file"};
  if (!::GetFileInformationByHandle(handle, &info)) {
    status = WindowsError(name, ::GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status = Failure{std::string(name) + ": is a directory"};
  } else if (::GetFileType(handle) == FILE_TYPE_DISK) {
    status = StatusOf(info);
  }
  ::CloseHandle(handle);
  return status;
}

}  // namespace varnholt::platform
