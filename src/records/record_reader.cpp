#include "records/record_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "records/civil_date.h"
#include "records/record_layout.h"

namespace varnholt::records {

namespace {

// A piece of the layout as the file stores it: each LF preceded by CR.
struct StoredText {
  std::array<char, 32> bytes{};
  std::size_t size = 0;
  constexpr std::string_view View() const { return {bytes.data(), size}; }
};

constexpr StoredText Stored(std::string_view text) {
  StoredText stored;
  for (char c : text) {
    if (c == '\n') stored.bytes[stored.size++] = '\r';
    stored.bytes[stored.size++] = c;
  }
  return stored;
}

// Every record begins with the text of its table's first piece; a scan for
// the next record only stops at their first bytes.
constexpr char kConnectLead = Stored(layout::kConnect[0].text).View()[0];
constexpr char kDisconnectLead = Stored(layout::kDisconnect[0].text).View()[0];
static_assert(kConnectLead != kDisconnectLead);

// The longest records as stored: one CR more for each LF.
template <const auto& kPieces>
constexpr std::size_t LongestStored() {
  std::size_t size = 0;
  for (const layout::Piece& piece : kPieces) {
    size += Stored(piece.text).size + layout::WidestDigits(piece.field);
  }
  return size;
}
static_assert(LongestStored<layout::kConnect>() <= kMaxStoredRecord &&
              LongestStored<layout::kDisconnect>() <= kMaxStoredRecord);

enum class Parse {
  kRecord,        // a whole record
  kIncomplete,    // the bytes so far begin a record; more are needed
  kCompleteHere,  // a whole record if the bytes end here; more could extend it
  kInvalid,       // no record begins here
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a record's pieces in order; the first piece that fails decides.
class Reader {
 public:
  Reader(const char* p, const char* end) : begin_(p), p_(p), end_(end) {}

  bool Ok() const { return status_ == Parse::kRecord; }
  Parse Status() const { return status_; }
  std::size_t Length() const { return static_cast<std::size_t>(p_ - begin_); }
  bool AtEnd() const { return p_ == end_; }

  void Literal(std::string_view text) {
    if (!Ok()) return;
    std::size_t left = static_cast<std::size_t>(end_ - p_);
    std::size_t n = std::min(left, text.size());
    if (std::memcmp(p_, text.data(), n) != 0) {
      status_ = Parse::kInvalid;
    } else if (n < text.size()) {
      status_ = Parse::kIncomplete;
    } else {
      p_ += n;
    }
  }

  // Plain decimal: no leading zero, at most max_digits digits, from min to
  // max. A number that runs to the end of the bytes may still grow: the
  // piece after it decides (or the caller, for the last number).
  unsigned Number(unsigned max_digits, unsigned min, unsigned max) {
    if (!Ok()) return 0;
    if (AtEnd()) {
      status_ = Parse::kIncomplete;
      return 0;
    }
    if (!IsDigit(*p_)) return Fail();
    unsigned value = 0;
    if (*p_ == '0') {
      ++p_;
      if (!AtEnd() && IsDigit(*p_)) return Fail();  // a leading zero
    } else {
      unsigned digits = 0;
      while (!AtEnd() && IsDigit(*p_)) {
        if (digits == max_digits) return Fail();
        value = value * 10 + static_cast<unsigned>(*p_ - '0');
        ++p_;
        ++digits;
      }
    }
    // More digits could only make it larger.
    if (value > max) return Fail();
    if (!AtEnd() && value < min) return Fail();
    return value;
  }

  unsigned Fail() {
    status_ = Parse::kInvalid;
    return 0;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  Parse status_ = Parse::kRecord;
};

// The range that a number of the field may have; the day is checked
// against its month once the day has ended.
struct Range {
  unsigned max_digits, min, max;
};

constexpr Range RangeOf(layout::Field field) {
  using F = layout::Field;
  switch (field) {
    case F::kPort:
      return {5, 0, 65535};
    case F::kYear:
      return {4, 1970, 9999};
    case F::kMonth:
      return {2, 1, 12};
    case F::kDay:
      return {2, 1, 31};
    case F::kHour:
      return {2, 0, 23};
    case F::kMinute:
    case F::kSecond:
      return {2, 0, 59};
    default:
      return {3, 0, 255};  // an octet
  }
}

template <layout::Field kField>
void Store(unsigned value, Record& record) {
  using F = layout::Field;
  auto field = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  platform::LocalTimestamp& t = record.time;
  if constexpr (kField == F::kOctet1) record.address.bytes[0] = static_cast<std::uint8_t>(value);
  if constexpr (kField == F::kOctet2) record.address.bytes[1] = static_cast<std::uint8_t>(value);
  if constexpr (kField == F::kOctet3) record.address.bytes[2] = static_cast<std::uint8_t>(value);
  if constexpr (kField == F::kOctet4) record.address.bytes[3] = static_cast<std::uint8_t>(value);
  if constexpr (kField == F::kPort) record.port = field(value);
  if constexpr (kField == F::kYear) t.year = field(value);
  if constexpr (kField == F::kMonth) t.month = field(value);
  if constexpr (kField == F::kDay) t.day = field(value);
  if constexpr (kField == F::kHour) t.hour = field(value);
  if constexpr (kField == F::kMinute) t.minute = field(value);
  if constexpr (kField == F::kSecond) t.second = field(value);
}

// Reads the table's pieces in order; the first piece that fails decides.
template <const auto& kPieces>
void ReadPieces(Reader& r, Record& record) {
  layout::ForEachPiece<kPieces>([&](auto i) {
    constexpr layout::Piece piece = kPieces[i];
    if constexpr (piece.field == layout::Field::kText) {
      constexpr StoredText stored = Stored(piece.text);
      r.Literal(stored.View());
    } else {
      constexpr Range range = RangeOf(piece.field);
      Store<piece.field>(r.Number(range.max_digits, range.min, range.max), record);
      if constexpr (piece.field == layout::Field::kDay) {
        const platform::LocalTimestamp& t = record.time;
        if (r.Ok() && !r.AtEnd() && t.day > DaysInMonth(t.year, t.month)) r.Fail();
      }
    }
  });
}

struct ParseResult {
  Parse status = Parse::kInvalid;
  std::size_t length = 0;
};

ParseResult ParseAt(const char* p, const char* end, Record& record) {
  Reader r(p, end);
  if (*p == kConnectLead) {
    record.kind = RecordKind::kConnect;
    ReadPieces<layout::kConnect>(r, record);
    return {r.Status(), r.Length()};
  }
  record.kind = RecordKind::kDisconnect;
  record.port = 0;
  ReadPieces<layout::kDisconnect>(r, record);
  // The record has no line end: it ends where its seconds end. Seconds that
  // run to the end of the bytes might still gain a digit.
  if (r.Ok() && r.AtEnd()) return {Parse::kCompleteHere, r.Length()};
  return {r.Status(), r.Length()};
}

// The next byte at or after from where a record could begin.
std::size_t NextLead(const char* data, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) {
    if (data[i] == kConnectLead || data[i] == kDisconnectLead) return i;
  }
  return end;
}

}  // namespace

RecordScanner::RecordScanner(std::uint64_t offset)
    : buffer_(kChunkSize + kMaxStoredRecord), offset_(offset) {}

std::span<char> RecordScanner::Space() {
  return std::span<char>(buffer_.data() + used_, buffer_.size() - used_);
}

void RecordScanner::ReportJunk(ScanOutput& out) {
  if (junk_) out.junk.push_back(*junk_);
  junk_.reset();
}

void RecordScanner::Take(Record& record, std::size_t at, std::size_t length, ScanOutput& out) {
  ReportJunk(out);
  record.offset = offset_ + at;
  record.length = static_cast<std::uint32_t>(length);
  out.records.push_back(record);
}

void RecordScanner::Compact() { CompactScanBuffer(buffer_, offset_, start_, used_); }

void RecordScanner::Scan(std::size_t count, ScanOutput& out) {
  used_ += std::min(count, buffer_.size() - used_);
  const char* data = buffer_.data();
  std::size_t i = start_;
  while (i < used_) {
    char c = data[i];
    if (c == kConnectLead || c == kDisconnectLead) {
      Record record;
      ParseResult r = ParseAt(data + i, data + used_, record);
      if (r.status == Parse::kRecord) {
        Take(record, i, r.length, out);
        i += r.length;
        continue;
      }
      if (r.status != Parse::kInvalid) break;  // wait for more bytes
    }
    // Junk up to the next byte where a record could begin.
    std::size_t next = NextLead(data, i + 1, used_);
    if (!junk_) junk_ = JunkStretch{offset_ + i, 0, {}};
    junk_->length += next - i;
    i = next;
  }
  start_ = i;
  Compact();
}

void RecordScanner::Settle(ScanOutput& out) {
  if (used_ > start_) {
    Record record;
    ParseResult r = ParseAt(buffer_.data() + start_, buffer_.data() + used_, record);
    if (r.status == Parse::kCompleteHere) {
      Take(record, start_, r.length, out);
      start_ += r.length;
      Compact();
    }
  }
  ReportJunk(out);
}

bool RecordScanner::CanSettle() const {
  if (used_ == start_) return false;
  Record record;
  return ParseAt(buffer_.data() + start_, buffer_.data() + used_, record).status ==
         Parse::kCompleteHere;
}

std::uint64_t RecordScanner::Finish(ScanOutput& out) {
  Settle(out);
  return Held();
}

void RecordScanner::Reset(std::uint64_t offset) {
  offset_ = offset;
  start_ = 0;
  used_ = 0;
  junk_.reset();
}

}  // namespace varnholt::records
