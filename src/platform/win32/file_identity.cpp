#include "platform/file_identity.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

// The status of the regular file that an open handle stands for.
Result<FileStatus> RegularFileStatus(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return Failure{LastErrorText()};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Failure{"is a directory"};
  if (::GetFileType(handle) != FILE_TYPE_DISK) return Failure{"not a regular file"};
  FileStatus s;
  s.identity.device = info.dwVolumeSerialNumber;
  s.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return s;
}

}  // namespace

Result<FileStatus> QueryRegularFile(const char* name) {
  // No access asked for: only the file's information is read, and nobody
  // else's use of it is disturbed. A directory opens only with backup
  // semantics, so without them it fails here as "access denied".
  HANDLE handle =
      ::CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Failure{LastErrorText()};
  Result<FileStatus> status = RegularFileStatus(handle);
  ::CloseHandle(handle);
  return status;
}

Result<FileStatus> QueryStandardInput() {
  // The process's own handle: looked at, never closed.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return Failure{"no standard input"};
  if (::GetFileType(input) != FILE_TYPE_DISK) return Failure{"not a regular file"};
  return RegularFileStatus(input);
}

}  // namespace varnholt::platform
