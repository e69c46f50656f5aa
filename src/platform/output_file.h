// Where exported lines are written: a file opened for appending, or standard
// output, both as raw bytes (no line-end translation on Windows either).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace varnholt::platform {

// Owns the native handle of an opened file (standard output is borrowed and
// never closed). Move-only.
class OutputFile {
 public:
  // Opens the named file for appending, creating it when absent. Check
  // Valid(); Error() says why not.
  static OutputFile OpenAppend(const char* name);
  // Standard output, switched to binary on Windows.
  static OutputFile StandardOutput();

  OutputFile() = default;
  bool Valid() const { return file_.Valid(); }

  // Writes all of data at the end of the file; retries short writes. On a
  // failure returns false, with Error() saying why and written telling how
  // many bytes of data landed.
  bool WriteAll(std::string_view data, std::size_t& written);

  // Pushes written data to the disk; a no-op for pipes and terminals. False
  // when the system reports that data was lost.
  bool Sync();

  // The size of a regular file; nullopt for anything else (a pipe, a
  // terminal).
  std::optional<std::uint64_t> RegularFileSize() const;

  // Cuts a regular file back to size, to take back half a line that a
  // failed write left. False when that is not possible.
  bool TruncateTo(std::uint64_t size);

  // Closes an opened file now; standard output is only let go of.
  void Close() { static_cast<void>(file_.Close()); }
  const std::string& Error() const { return error_; }

 private:
  FileHandle file_;
  std::string error_;
};

}  // namespace varnholt::platform
