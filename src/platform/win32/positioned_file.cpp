/*
 * Reads regular files at offsets given by the caller, so that no read depends on where an earlier
 * one stopped. Open turns away anything that is not a disk file, and directories. Status asks the
 * open handle, not the name, so it describes the same file even after a rename.
 */
#include "platform/positioned_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<PositionedFile> PositionedFile::Open(const char* name) {
  HANDLE handle = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(name, ::GetLastError());
  PositionedFile file(reinterpret_cast<std::intptr_t>(handle), name);
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)) {
    return Failure{file.name_ + ": not a regular file"};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failure{file.name_ + ": is a directory"};
  }
  return file;
}

// A count below size means that the file ended there; an offset at or past the end gives 0, not a
// failure.
Result<std::size_t> PositionedFile::ReadAt(std::uint64_t offset, char* buffer,
                                           std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    std::uint64_t where = offset + done;
    // The offset travels in two halves: 5368709120 (5 GiB) gives OffsetHigh 1 and Offset
    // 1073741824.
    at.Offset = static_cast<DWORD>(where & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(Native(file_), buffer + done, wanted, &n, &at)) {
      DWORD code = ::GetLastError();
      // With an explicit offset, ReadFile reports the end of the file as this error, so it ends
      // the loop like a read of 0 bytes.
      if (code == ERROR_HANDLE_EOF) break;
      return WindowsError("cannot read " + name_ + " at offset " + std::to_string(where), code);
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<FileStatus> PositionedFile::Status() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(Native(file_), &info)) {
    return WindowsError(name_, ::GetLastError());
  }
  return StatusOf(info);
}

}  // namespace varnholt::platform
