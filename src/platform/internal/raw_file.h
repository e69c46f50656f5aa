// A file read as raw bytes; the text reader translates them. Internal to the
// platform layer: each backend implements it, text_reader.cpp uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnholt::platform {

// Owns one native file handle, opened for reading. Move-only.
class RawReadFile {
 public:
  // Opens a regular file on disk; an invalid file for anything else (missing,
  // a directory, a device or pipe, which could block or never end).
  static RawReadFile OpenRegular(const char* name);

  RawReadFile() = default;
  RawReadFile(RawReadFile&& other) noexcept : native_(other.native_) { other.native_ = kInvalid; }
  RawReadFile& operator=(RawReadFile&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.native_;
      other.native_ = kInvalid;
    }
    return *this;
  }
  RawReadFile(const RawReadFile&) = delete;
  RawReadFile& operator=(const RawReadFile&) = delete;
  ~RawReadFile() { Close(); }

  bool Valid() const { return native_ != kInvalid; }
  // At most size bytes from the current position; 0 at the end or on an error.
  std::size_t ReadSome(char* buffer, std::size_t size);
  void Close();

  static constexpr std::intptr_t kInvalid = -1;

 private:
  explicit RawReadFile(std::intptr_t native) : native_(native) {}
  std::intptr_t native_ = kInvalid;
};

}  // namespace varnholt::platform
