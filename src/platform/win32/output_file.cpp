// Written with WriteFile on the native handle: no runtime buffer and no
// text-mode translation, so a LF stays one byte.
#include "platform/output_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

Result<OutputFile> OutputFile::OpenAppend(const char* name) {
  // Append-only access: every write lands at the current end of the file.
  HANDLE handle = ::CreateFileA(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | GENERIC_WRITE,
                                kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(name, ::GetLastError());
  // GENERIC_WRITE is there for truncation only; the writes go to the end.
  LARGE_INTEGER zero{};
  ::SetFilePointerEx(handle, zero, nullptr, FILE_END);
  return OutputFile(FileHandle(reinterpret_cast<std::intptr_t>(handle)), name);
}

Result<OutputFile> OutputFile::StandardOutput() {
  HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return Failure{"standard output: there is none"};
  }
  return OutputFile(FileHandle::Borrow(reinterpret_cast<std::intptr_t>(handle)), "standard output");
}

Status OutputFile::WriteAll(std::string_view data, std::size_t& written) {
  written = 0;
  if (!Valid()) return Failure{"not open"};
  HANDLE handle = Native(file_);
  const bool regular = ::GetFileType(handle) == FILE_TYPE_DISK;
  while (written < data.size()) {
    if (regular) {
      // With GENERIC_WRITE held too, go to the end before every write.
      LARGE_INTEGER zero{};
      ::SetFilePointerEx(handle, zero, nullptr, FILE_END);
    }
    DWORD n = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
    if (!::WriteFile(handle, data.data() + written, wanted, &n, nullptr)) {
      return WindowsError(name_, ::GetLastError());
    }
    if (n == 0) return Failure{name_ + ": nothing written (disk full?)"};
    written += n;
  }
  return {};
}

Status OutputFile::Sync() {
  if (!Valid()) return Failure{"not open"};
  if (::GetFileType(Native(file_)) != FILE_TYPE_DISK) return {};
  if (::FlushFileBuffers(Native(file_))) return {};
  return WindowsError(name_, ::GetLastError());
}

std::optional<std::uint64_t> OutputFile::RegularFileSize() const {
  if (!Valid() || ::GetFileType(Native(file_)) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Native(file_), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status OutputFile::TruncateTo(std::uint64_t size) {
  if (!file_.Owned() || !RegularFileSize()) return Failure{name_ + ": not a regular file"};
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFilePointerEx(Native(file_), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(Native(file_))) {
    return {};
  }
  return WindowsError(name_, ::GetLastError());
}

}  // namespace varnholt::platform
