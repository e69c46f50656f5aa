#include "platform/atomic_file.h"

#include <windows.h>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

// A new file at name. CREATE_NEW opens nothing that exists, a link or
// another reparse point included; what stands there is removed once (the
// link itself, not its target) and the creation tried again.
HANDLE CreateNew(const char* name) {
  auto create = [name] {
    return ::CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE handle = create();
  if (handle != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return handle;
  if (!::DeleteFileA(name)) return INVALID_HANDLE_VALUE;
  return create();
}

// The failure of a step on the file named: "cannot STEP NAME: reason", with
// the error code read before the text is put together.
Failure StepFailed(const char* step, const std::string& name) {
  DWORD code = ::GetLastError();
  return WindowsError(std::string("cannot ") + step + " " + name, code);
}

}  // namespace

Status ReplaceFileAtomically(const char* name, std::string_view contents) {
  std::string temp = std::string(name) + ".tmp";
  HANDLE handle = CreateNew(temp.c_str());
  if (handle == INVALID_HANDLE_VALUE) return StepFailed("create", temp);
  Status status;
  DWORD written = 0;
  if (!::WriteFile(handle, contents.data(), static_cast<DWORD>(contents.size()), &written,
                   nullptr) ||
      written != contents.size()) {
    status = StepFailed("write", temp);
  } else if (!::FlushFileBuffers(handle)) {
    status = StepFailed("flush", temp);
  }
  ::CloseHandle(handle);
  // Replaces name in one step; write-through returns only once the rename
  // is on the disk.
  if (status &&
      !::MoveFileExA(temp.c_str(), name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    status = StepFailed("rename", temp);
  }
  if (!status) ::DeleteFileA(temp.c_str());
  return status;
}

Result<std::optional<std::string>> ReadSmallFile(const char* name, std::size_t max_size) {
  HANDLE handle = ::CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return WindowsError(name, code);
  }
  std::string contents;
  Status status;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status = Failure{std::string(name) + ": not a regular file"};
  } else {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
        status = WindowsError(name, ::GetLastError());
        break;
      }
      if (n == 0) break;
      if (contents.size() + n > max_size) {
        status =
            Failure{std::string(name) + ": larger than " + std::to_string(max_size) + " bytes"};
        break;
      }
      contents.append(buffer, n);
    }
  }
  ::CloseHandle(handle);
  if (!status) return status.failure();
  return std::optional<std::string>(std::move(contents));
}

}  // namespace varnholt::platform
