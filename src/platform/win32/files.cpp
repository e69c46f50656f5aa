// Files through the Windows kernel in binary, with the runtime's text-mode
// translation done by the portable text reader: the runtime's own FILE
// buffer would read kilobytes ahead, and the readers must not go past what
// they ask for.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/internal/raw_file.h"
#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

// Shortens the file of an append-only handle to size. Such a handle cannot
// set the end itself, so a second one with write access does it.
bool CutBack(HANDLE append_handle, LARGE_INTEGER size) {
  HANDLE writer = ::ReOpenFile(append_handle, GENERIC_WRITE, kShareAll, 0);
  if (writer == INVALID_HANDLE_VALUE) return false;
  bool cut = ::SetFilePointerEx(writer, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(writer);
  DWORD error = ::GetLastError();
  ::CloseHandle(writer);
  ::SetLastError(error);
  return cut;
}

}  // namespace

Result<FileHandle> OpenRegularForReading(const char* name) {
  HANDLE handle = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  FileHandle file(reinterpret_cast<std::intptr_t>(handle));
  if (!file.Valid()) return WindowsError(name, ::GetLastError());
  // Only files on disk are read: not a device such as CON or a pipe.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failure{std::string(name) + ": not a regular file"};
  }
  return file;
}

Result<std::size_t> ReadSome(const FileHandle& file, const std::string& name, char* buffer,
                             std::size_t size) {
  DWORD n = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(Native(file), buffer, wanted, &n, nullptr)) {
    return WindowsError(name + ": cannot read", ::GetLastError());
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> QueryFileSize(const char* name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(name, GetFileExInfoStandard, &data)) return std::nullopt;
  // A directory has no size of its own here; it still counts as present.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 1;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<AppendFile> AppendFile::Open(const char* name) {
  // Append-only access: the system puts every write at the current end of
  // the file, so writers in other threads or processes never overwrite
  // one another. Reading the attributes gives the size, where a record is
  // cut back to when only part of it landed.
  HANDLE handle = ::CreateFileA(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  FileHandle file(reinterpret_cast<std::intptr_t>(handle));
  if (!file.Valid()) {
    DWORD code = ::GetLastError();
    return WindowsError(std::string(name) + ": cannot open", code);
  }
  return AppendFile(std::move(file), name);
}

Result<AppendFile> AppendFile::OpenRegular(const char* name) {
  // The link itself, not its target, then refused when it is one.
  HANDLE handle =
      ::CreateFileA(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  FileHandle file(reinterpret_cast<std::intptr_t>(handle));
  if (!file.Valid()) {
    DWORD code = ::GetLastError();
    return WindowsError(std::string(name) + ": cannot open", code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Failure{std::string(name) + ": cannot open: not a regular file"};
  }
  return AppendFile(std::move(file), name);
}

Status AppendFile::AppendStored(std::string_view stored) {
  HANDLE handle = Native(file_);
  // Where this record begins: the callers serialise their appends and the
  // decoy is the only writer, so the end now is where it will land.
  LARGE_INTEGER start{};
  bool start_known = ::GetFileSizeEx(handle, &start) != 0;
  DWORD written = 0;
  std::string error;
  if (::WriteFile(handle, stored.data(), static_cast<DWORD>(stored.size()), &written, nullptr)) {
    if (written == stored.size()) return {};
    error = std::string(name_) + ": short write (disk full?)";
  } else {
    DWORD code = ::GetLastError();
    error = WindowsError(std::string(name_) + ": cannot write", code).reason;
  }
  // A record lands whole or not at all. A failed write may still have left
  // part of it, so the size tells; a growth beyond this record would be
  // someone else's writing, which a cut must not take.
  LARGE_INTEGER end{};
  if (!start_known || !::GetFileSizeEx(handle, &end) || end.QuadPart < start.QuadPart ||
      static_cast<std::uint64_t>(end.QuadPart - start.QuadPart) > stored.size()) {
    error += "; the file may end in part of this record";
  } else if (end.QuadPart > start.QuadPart && !CutBack(handle, start)) {
    DWORD code = ::GetLastError();
    return WindowsError(error + "; cannot remove the part written", code);
  }
  return Failure{std::move(error)};
}

}  // namespace varnholt::platform
