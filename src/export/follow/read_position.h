// Where the export reads: the file open for LOG (or standard input), which
// file it is (its identity and first bytes) and the offset up to which it
// has been read into the record scanner. Reposition is the one way to
// move within a file or on to another (Close and UseStandardInput leave
// none), so that the offset, the scanner and the head always describe one
// file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "export/follow/cursor.h"
#include "platform/file_identity.h"
#include "platform/positioned_file.h"
#include "platform/result.h"
#include "records/input_scanner.h"

namespace varnholt::exporter {

// A file just opened, with what it was when it was opened.
struct OpenedFile {
  platform::PositionedFile file;
  platform::FileStatus status;
};

// Opens the regular file of that name; the failure names it and says why
// not.
platform::Result<OpenedFile> OpenLogFile(const std::string& path);

// True when file begins with the bytes that cursor's fingerprint was taken
// of.
bool FingerprintMatches(const platform::PositionedFile& file, const Cursor& cursor);

class ReadPosition {
 public:
  // name: the file as messages call it; kind: what it holds (kAuto: told
  // by each file's first bytes).
  explicit ReadPosition(std::string name, records::InputKind kind = records::InputKind::kAuto)
      : name_(std::move(name)), scanner_(kind) {}

  // Reading goes on at offset: in file when one is given (it is open from
  // now on), else in the file already open. What the scanner held is
  // dropped, and the file's head is read again (and tells the scanner what
  // the file holds when reading starts past it).
  void Reposition(std::uint64_t offset, OpenedFile* file = nullptr);

  // Reads from standard input from now on, from its offset 0. It has no
  // identity, head or status.
  void UseStandardInput();

  bool Open() const { return file_.Valid() || standard_input_; }
  // Closes the file; until the next Reposition with a file, the position is
  // offset 0 of no file (an empty identity).
  void Close();

  // Reads the next bytes into the scanner, which adds what they decide to
  // out; returns how many were read (0 at the end for now, or when the
  // file no longer begins as it did: LookAtName then says kTruncated). The
  // failure says why, with the file's name and the offset (or "standard
  // input").
  platform::Result<std::size_t> ReadMore(records::ScanOutput& out);

  // What the file is now: another file than the one open stands for the
  // name, or none; the open file is shorter than what was read, or no
  // longer begins with the bytes read at its start (truncated, and written
  // again since); or still the same.
  enum class Look { kSame, kReplaced, kTruncated };
  Look LookAtName();

  // The cursor for offset in this file (delivered up to there).
  Cursor CursorAt(std::uint64_t offset) const;

  const std::string& Name() const { return name_; }
  std::uint64_t ReadOffset() const { return read_offset_; }
  // The largest size that the file was seen to have.
  std::uint64_t KnownSize() const { return known_size_; }
  records::LogScanner& Scanner() { return scanner_; }
  const records::LogScanner& Scanner() const { return scanner_; }

 private:
  void RefreshHead();
  // The file no longer begins with the head we know (a read of its first
  // bytes that fails says nothing).
  bool HeadDiffers() const;

  std::string name_;
  platform::PositionedFile file_;
  bool standard_input_ = false;
  platform::FileIdentity identity_;
  std::uint64_t read_offset_ = 0;
  std::uint64_t known_size_ = 0;
  std::array<char, kFingerprintBytes> head_{};
  std::uint32_t head_length_ = 0;
  bool head_changed_ = false;  // the file no longer begins with head_
  records::LogScanner scanner_;
};

}  // namespace varnholt::exporter
