#include "platform/atomic_file.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

bool ReplaceFileAtomically(const char* name, std::string_view contents, std::string& error) {
  std::string temp = std::string(name) + ".tmp";
  HANDLE handle = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = "cannot create " + temp + ": " + LastErrorText();
    return false;
  }
  DWORD written = 0;
  bool ok = ::WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written,
                        nullptr) != 0 &&
            written == contents.size();
  if (!ok) error = "cannot write " + temp + ": " + LastErrorText();
  if (ok && !::FlushFileBuffers(handle)) {
    error = "cannot flush " + temp + ": " + LastErrorText();
    ok = false;
  }
  ::CloseHandle(handle);
  // Replaces name in one step; write-through returns only once the rename
  // is on the disk.
  if (ok && !::MoveFileExA(temp.c_str(), name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot rename " + temp + ": " + LastErrorText();
    ok = false;
  }
  if (!ok) ::DeleteFileA(temp.c_str());
  return ok;
}

SmallFileStatus ReadSmallFile(const char* name, std::size_t max_size, std::string& contents,
                              std::string& error) {
  contents.clear();
  HANDLE handle = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return SmallFileStatus::kMissing;
    error = ErrorText(code);
    return SmallFileStatus::kFailed;
  }
  SmallFileStatus status = SmallFileStatus::kRead;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "not a regular file";
    status = SmallFileStatus::kFailed;
  } else {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
        error = LastErrorText();
        status = SmallFileStatus::kFailed;
        break;
      }
      if (n == 0) break;
      if (contents.size() + n > max_size) {
        error = "larger than " + std::to_string(max_size) + " bytes";
        status = SmallFileStatus::kTooLarge;
        break;
      }
      contents.append(buffer, n);
    }
  }
  ::CloseHandle(handle);
  if (status != SmallFileStatus::kRead) contents.clear();
  return status;
}

}  // namespace varnholt::platform
