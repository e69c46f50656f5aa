// A regular file read as raw bytes at offsets of the caller's choosing, with
// no buffering and no translation. Others may append to, rename or delete the
// file while it is open; the handle keeps reading the file it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_handle.h"
#include "platform/file_identity.h"
#include "platform/result.h"

namespace varnholt::platform {

// Owns one native handle (a FileHandle); closed on destruction. Move-only.
class PositionedFile {
 public:
  // Opens a regular file for reading, without waiting for a FIFO's writer.
  // A failure says why, in the system's words ("No such file or
  // directory", "is a directory"); the caller names the file.
  static Result<PositionedFile> Open(const char* name);

  PositionedFile() = default;

  bool Valid() const { return file_.Valid(); }

  // Reads up to size bytes starting at offset and returns how many; fewer
  // at the end of the file. A failure gives the system's reason.
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // The open file's identity and current size, or the system's reason.
  Result<FileStatus> Status() const;

  void Close() { static_cast<void>(file_.Close()); }

 private:
  explicit PositionedFile(std::intptr_t native) : file_(native) {}
  FileHandle file_;
};

}  // namespace varnholt::platform
