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
  // A failure names the file and says why, in the system's words
  // ("log.log: No such file or directory", "x: is a directory").
  static Result<PositionedFile> Open(const char* name);

  PositionedFile() = default;

  bool Valid() const { return file_.Valid(); }

  // Reads up to size bytes starting at offset and returns how many; fewer
  // at the end of the file. A failure names the file and the offset:
  // "cannot read log.log at offset 512: Input/output error".
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // The open file's identity and current size; a failure names the file.
  Result<FileStatus> Status() const;

  void Close() { static_cast<void>(file_.Close()); }

 private:
  PositionedFile(std::intptr_t native, const char* name) : file_(native), name_(name) {}
  FileHandle file_;
  std::string name_;
};

}  // namespace varnholt::platform
