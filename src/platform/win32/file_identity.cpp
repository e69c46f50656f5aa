#include "platform/file_identity.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

std::optional<FileStatus> QueryRegularFile(const char* name) {
  // No access asked for: only the file's information is read, and nobody
  // else's use of it is disturbed.
  HANDLE handle = ::CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  std::optional<FileStatus> status;
  if (::GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      ::GetFileType(handle) == FILE_TYPE_DISK) {
    FileStatus s;
    s.identity.device = info.dwVolumeSerialNumber;
    s.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status = s;
  }
  ::CloseHandle(handle);
  return status;
}

}  // namespace varnholt::platform
