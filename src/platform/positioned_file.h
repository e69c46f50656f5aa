// A regular file read as raw bytes at offsets of the caller's choosing, with
// no buffering and no translation. Others may append to, rename or delete the
// file while it is open; the handle keeps reading the file it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_handle.h"
#include "platform/file_identity.h"

namespace varnholt::platform {

// Owns one native handle (a FileHandle); closed on destruction. Move-only.
class PositionedFile {
 public:
  // Opens a regular file for reading. Check Valid(); error says why not.
  static PositionedFile Open(const char* name, std::string& error);

  PositionedFile() = default;

  bool Valid() const { return file_.Valid(); }

  // Reads up to size bytes starting at offset; fewer at the end of the file.
  // nullopt on a read error.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // The open file's identity and current size; nullopt on an error.
  std::optional<FileStatus> Status() const;

  void Close() { static_cast<void>(file_.Close()); }

 private:
  explicit PositionedFile(std::intptr_t native) : file_(native) {}
  FileHandle file_;
};

}  // namespace varnholt::platform
