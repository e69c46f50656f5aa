// Files named relative to the current directory, read and appended in text
// mode: CR LF reads as LF, Ctrl-Z ends the text, and LF is stored as CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_handle.h"
#include "platform/result.h"
#include "platform/text_mode.h"

namespace varnholt::platform {

// A file opened for reading in text mode; closed on destruction. Move-only.
class TextReader {
 public:
  // A failure, naming the file, when it cannot be opened for reading
  // (missing, a directory, no permission).
  static Result<TextReader> Open(const char* name);

  // Reads at most size translated characters into buffer and returns how
  // many; 0 at the end of the text. A read error is a failure naming the
  // file ("config.ini: cannot read: ..."), and what this call translated
  // before it is dropped: the text is torn there, and every later call
  // fails alike. Never reads further ahead in the file than it needs for
  // those characters.
  Result<std::size_t> Read(char* buffer, std::size_t size);

 private:
  TextReader(FileHandle file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
  Result<std::size_t> Fill(std::size_t raw, char* out);
  Failure Fail(Failure failure);

  FileHandle file_;
  std::string name_;
  std::optional<Failure> failed_;
  TextModeDecoder decoder_;
  bool at_end_ = false;
  // A character translated but not yet handed out: a held CR and the byte
  // after it both became characters when only one was wanted.
  char spare_ = 0;
  bool has_spare_ = false;
};

// The size of the named file; nullopt when nothing of that name exists. An
// entry that is not a regular file (a directory) reports a size above 0, so
// that it is treated as present and then fails to open as text.
std::optional<std::uint64_t> QueryFileSize(const char* name);

// A file opened for appending in text mode: each LF is stored as CR LF, and
// every write lands at the end of the file, whoever else appends to it.
// Closed on destruction. Move-only.
class AppendFile {
 public:
  // Opens the named file, creating it when absent. Every failure of the
  // file begins with its name and the step: "log.log: cannot open: ...".
  // The file keeps name itself, not a copy (a record's append is counted
  // in instructions): it must outlive the file, as a constant does.
  static Result<AppendFile> Open(const char* name);
  // The same, for a file in a directory that others may write to: a
  // symbolic link in name's place is refused, not followed, and so is
  // anything opened that is not a regular file (a FIFO, a device).
  static Result<AppendFile> OpenRegular(const char* name);

  // Appends text in one write: it lands whole or not at all. A failure when
  // the write failed or only part of it landed; that part is cut off again,
  // and the failure says whether that worked. Callers must serialise their
  // appends to one file, and the process must be the file's only writer.
  Status Append(std::string_view text) { return AppendStored(EncodeTextMode(text)); }
  // The same for bytes already in their stored form (EncodeTextMode), so
  // that a caller can encode before it takes a lock of its own.
  Status AppendStored(std::string_view stored);
  // Closes the file now. A failure when closing reported an error, which
  // may mean that written data was lost.
  Status Close();

 private:
  AppendFile(FileHandle file, const char* name) : file_(std::move(file)), name_(name) {}
  FileHandle file_;
  const char* name_;
};

}  // namespace varnholt::platform
