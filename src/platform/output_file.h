// Where exported lines are written: a file opened for appending, or standard
// output, both as raw bytes (no line-end translation on Windows either).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "platform/result.h"

namespace varnholt::platform {

// Owns the native handle of an opened file (standard output is borrowed and
// never closed). Move-only. Every failure begins with the file's name, or
// "standard output".
class OutputFile {
 public:
  // Opens the named file for appending, creating it when absent.
  static Result<OutputFile> OpenAppend(const char* name);
  // Standard output, switched to binary on Windows.
  static Result<OutputFile> StandardOutput();

  OutputFile() = default;
  bool Valid() const { return file_.Valid(); }

  // Writes all of data at the end of the file; retries short writes. On a
  // failure written tells how many bytes of data landed.
  Status WriteAll(std::string_view data, std::size_t& written);

  // Pushes written data to the disk; a no-op for pipes and terminals. A
  // failure when the system reports that data was lost.
  Status Sync();

  // The size of a regular file; nullopt for anything else (a pipe, a
  // terminal).
  std::optional<std::uint64_t> RegularFileSize() const;

  // Cuts a regular file back to size, to take back half a line that a
  // failed write left.
  Status TruncateTo(std::uint64_t size);

  // Closes an opened file now; standard output is only let go of. A
  // failure, naming the file, when closing reported an error, which may
  // mean that written data was lost.
  Status Close() {
    if (Status closed = file_.Close(); !closed) return Failure{name_ + ": " + closed.error()};
    return {};
  }

 private:
  OutputFile(FileHandle file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
  FileHandle file_;
  std::string name_;
};

}  // namespace varnholt::platform
