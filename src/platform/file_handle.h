// The one owner of a native file handle: a descriptor on POSIX, a HANDLE on
// Windows. The platform's file classes hold one each, so that none of them
// closes, moves or leaks a handle by hand.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/result.h"

namespace varnholt::platform {

// Owns one native handle and closes it on destruction, or borrows one (such
// as standard output) that it lets go of without closing. Move-only; a
// moved-from handle is invalid.
class FileHandle {
 public:
  static constexpr std::intptr_t kInvalid = -1;

  FileHandle() = default;
  // Takes ownership; kInvalid gives an invalid handle.
  explicit FileHandle(std::intptr_t native) : native_(native), owned_(true) {}
  // Uses native without ever closing it.
  static FileHandle Borrow(std::intptr_t native) {
    FileHandle handle(native);
    handle.owned_ = false;
    return handle;
  }

  FileHandle(FileHandle&& other) noexcept
      : native_(std::exchange(other.native_, kInvalid)),
        owned_(std::exchange(other.owned_, false)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      if (Valid()) static_cast<void>(Close());
      native_ = std::exchange(other.native_, kInvalid);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Moved-from handles are many and hold nothing: no call for them.
  ~FileHandle() {
    if (Valid()) static_cast<void>(Close());
  }

  bool Valid() const { return native_ != kInvalid; }
  bool Owned() const { return owned_; }
  std::intptr_t Native() const { return native_; }

  // Closes an owned handle now and lets go of a borrowed one; the handle is
  // invalid afterwards. A failure ("cannot close: " and the system's
  // reason) when the close reported an error, which may mean that written
  // data was lost; the handle knows no name, so its owner adds it. Nothing
  // to do on an invalid handle.
  Status Close();

 private:
  std::intptr_t native_ = kInvalid;
  bool owned_ = false;
};

}  // namespace varnholt::platform
