// A regular file read as raw bytes at offsets of the caller's choosing, with
// no buffering and no translation. Others may append to, rename or delete the
// file while it is open; the handle keeps reading the file it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_identity.h"

namespace varnholt::platform {

// Owns one native handle; closed on destruction. Move-only.
class PositionedFile {
 public:
  // Opens a regular file for reading. Check Valid(); error says why not.
  static PositionedFile Open(const char* name, std::string& error);

  PositionedFile() = default;
  PositionedFile(PositionedFile&& other) noexcept : native_(other.native_) {
    other.native_ = kInvalid;
  }
  PositionedFile& operator=(PositionedFile&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.native_;
      other.native_ = kInvalid;
    }
    return *this;
  }
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;
  ~PositionedFile() { Close(); }

  bool Valid() const { return native_ != kInvalid; }

  // Reads up to size bytes starting at offset; fewer at the end of the file.
  // nullopt on a read error.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

  // The open file's identity and current size; nullopt on an error.
  std::optional<FileStatus> Status() const;

  void Close();

  static constexpr std::intptr_t kInvalid = -1;

 private:
  explicit PositionedFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = kInvalid;
};

}  // namespace varnholt::platform
