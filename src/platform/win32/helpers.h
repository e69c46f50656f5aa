// Small pieces shared by this backend's files; not for use outside
// src/platform/win32.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/file_identity.h"
#include "platform/result.h"

namespace varnholt::platform {

// The HANDLE that a file handle owns.
inline HANDLE Native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.Native()); }

// Other programs may read, write, rename or delete a file while it is open
// here, as with the runtime's fopen: the decoy keeps appending to log.log,
// and a rotation renames or deletes it.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file's identity and size, as GetFileInformationByHandle tells them.
inline FileStatus StatusOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStatus s;
  s.identity.device = info.dwVolumeSerialNumber;
  s.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return s;
}

// The system's message for an error code, in the system's code page, without
// the line end and full stop that end it; "error N" when there is none.
inline std::string ErrorText(DWORD code) {
  char text[256] = "";
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
  while (n > 0 &&
         (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "error " + std::to_string(code);
  return std::string(text, n);
}

// The one way this backend turns an error code (GetLastError's, or
// WSAGetLastError's) into a failure: context (what was being done, naming
// its file once; see result.h), then the system's words. Take code before
// anything can change it.
inline Failure WindowsError(std::string_view context, DWORD code) {
  std::string reason(context);
  reason += ": ";
  reason += ErrorText(code);
  return Failure{std::move(reason)};
}

// UTF-16 text as UTF-8; nullopt, with GetLastError() telling why, when the
// system cannot convert it.
inline std::optional<std::string> WideToUtf8(const wchar_t* wide, int length) {
  if (length == 0) return std::string();
  int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace varnholt::platform
