// Files named relative to the current directory, read and appended in text
// mode: CR LF reads as LF, Ctrl-Z ends the text, and LF is stored as CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::platform {

// A file opened for reading in text mode; closed on destruction. Move-only.
class TextReader {
 public:
  // nullopt when the file cannot be opened for reading (missing, a
  // directory, no permission).
  static std::optional<TextReader> Open(const char* name);

  // Reads at most size translated characters into buffer and returns how
  // many; 0 at the end of the text or on a read error. Never reads further
  // ahead in the file than it needs for those characters.
  std::size_t Read(char* buffer, std::size_t size);

  TextReader(TextReader&&) noexcept;
  TextReader& operator=(TextReader&&) noexcept;
  ~TextReader();

  struct Impl;

 private:
  explicit TextReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The size of the named file; nullopt when nothing of that name exists. An
// entry that is not a regular file (a directory) reports a size above 0, so
// that it is treated as present and then fails to open as text.
std::optional<std::uint64_t> QueryFileSize(const char* name);

struct AppendResult {
  bool stored = false;
  std::string error;  // why not, when not stored
};

// Appends text to the named file in text mode (each LF stored as CR LF),
// creating it when absent, in one write, then closes it. A write that lands
// only partly counts as not stored.
AppendResult AppendText(const char* name, std::string_view text);

}  // namespace varnholt::platform
