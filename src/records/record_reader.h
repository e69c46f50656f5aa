// Reads the records of log.log from raw bytes, in bounded chunks, by the
// written layout of record_layout.h as it lands in the file (each LF
// stored as CR LF). Whatever the bytes, memory stays one chunk and one
// record: bytes that form no record are skipped and reported as stretches,
// and a record is only taken once its last byte is known.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "records/input_scanner.h"

namespace varnholt::records {

class RecordScanner final : public InputScanner {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Starts reading at offset (a position in the file where a record or junk
  // begins).
  explicit RecordScanner(std::uint64_t offset = 0);

  // Where the next bytes of the file go: read at most its size into it,
  // then call Scan with the count.
  std::span<char> Space() override;

  // Takes the bytes just read into Space() and appends every record and
  // every junk stretch that they decide. Bytes that may still become a
  // record are kept for the next call.
  void Scan(std::size_t count, ScanOutput& out) override;

  // For now there are no more bytes, and none have come for a while: a
  // record that is complete if the file ends here (a disconnect record,
  // whose seconds could still gain a digit) is taken, and a junk stretch
  // that ends here is reported.
  void Settle(ScanOutput& out) override;

  // The file ends here for now: as Settle, then returns how many bytes are
  // left over (the start of a record that the file cuts off). They are not
  // dropped: they stay held, Position() stays before them, so a cursor saved
  // now reads them again, and scanning may go on after it (more bytes
  // complete the record or show it to be junk).
  std::uint64_t Finish(ScanOutput& out) override;

  // The offset of the first byte that is not decided yet: every record
  // before it has been handed out. Resuming there later reads the same.
  std::uint64_t Position() const override { return offset_ + start_; }

  // Undecided bytes held (at most one record's length).
  std::size_t Held() const override { return used_ - start_; }

  // True when Settle would take a record now.
  bool CanSettle() const override;

  // Starts over at offset, dropping what is held.
  void Reset(std::uint64_t offset) override;

 private:
  void ReportJunk(ScanOutput& out);
  // The record parsed at buffer_[at], length bytes long, after the junk
  // before it.
  void Take(Record& record, std::size_t at, std::size_t length, ScanOutput& out);
  void Compact();

  std::vector<char> buffer_;
  std::uint64_t offset_ = 0;         // the file offset of buffer_[0]
  std::size_t start_ = 0;            // first undecided byte in buffer_
  std::size_t used_ = 0;             // bytes in buffer_
  std::optional<JunkStretch> junk_;  // a stretch still growing
};

// The longest record as stored in the file.
inline constexpr std::size_t kMaxStoredRecord = 80;

}  // namespace varnholt::records
