#include "platform/file_identity.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

// The status of the regular file that an open handle stands for; name
// stands for the file in the failure: its path, or "standard input".
Result<FileStatus> RegularFileStatus(const std::string& name, HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return WindowsError(name, ::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failure{name + ": is a directory"};
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Failure{name + ": not a regular file"};
  return StatusOf(info);
}

}  // namespace

Result<FileStatus> QueryRegularFile(const char* name) {
  // No access asked for: only the file's information is read, and nobody
  // else's use of it is disturbed. A directory opens only with backup
  // semantics, so without them it fails here as "access denied".
  HANDLE handle =
      ::CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(name, ::GetLastError());
  Result<FileStatus> status = RegularFileStatus(name, handle);
  ::CloseHandle(handle);
  return status;
}

Result<FileStatus> QueryStandardInput() {
  // The process's own handle: looked at, never closed.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return Failure{"no standard input"};
  return RegularFileStatus("standard input", input);
}

}  // namespace varnholt::platform
