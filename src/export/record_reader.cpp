#include "export/record_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "notify/record_layout.h"

namespace varnholt::exporter {

namespace {

namespace layout = record_layout;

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

constexpr StoredText kConnectHead = Stored(layout::kConnectHead);
constexpr StoredText kPortLabel = Stored(layout::kPortLabel);
constexpr StoredText kConnectTail = Stored(layout::kConnectTail);
constexpr StoredText kDisconnectHead = Stored(layout::kDisconnectHead);
constexpr StoredText kGoneLabel = Stored(layout::kGoneLabel);
constexpr StoredText kDateLabel = Stored(layout::kDateLabel);
constexpr StoredText kTimeLabel = Stored(layout::kTimeLabel);

// Every record begins with one of the two heads; a scan for the next record
// only stops at their first bytes.
constexpr char kConnectLead = kConnectHead.View()[0];
constexpr char kDisconnectLead = kDisconnectHead.View()[0];
static_assert(kConnectLead != kDisconnectLead);

// The widest numbers: octet 255, port 65535, year 9999, the rest two digits.
constexpr std::size_t kMaxStoredConnect = kConnectHead.size + 4 * 3 + 3 + kPortLabel.size + 5 +
                                          kDateLabel.size + 4 + 2 + 2 + 2 + kTimeLabel.size +
                                          3 * 2 + 2 + kConnectTail.size;
constexpr std::size_t kMaxStoredDisconnect = kDisconnectHead.size + 4 * 3 + 3 + kGoneLabel.size +
                                             kDateLabel.size + 4 + 2 + 2 + 2 + kTimeLabel.size +
                                             3 * 2 + 2;
static_assert(kMaxStoredConnect <= kMaxStoredRecord && kMaxStoredDisconnect <= kMaxStoredRecord);

enum class Parse {
  kRecord,        // a whole record
  kIncomplete,    // the bytes so far begin a record; more are needed
  kCompleteHere,  // a whole record if the bytes end here; more could extend it
  kInvalid,       // no record begins here
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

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
  void Char(char c) { Literal(std::string_view(&c, 1)); }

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

void ReadAddress(Reader& r, Record& record) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) r.Char(layout::kAddressSeparator);
    record.address[i] = static_cast<std::uint8_t>(r.Number(3, 0, 255));
  }
}

// " 日期 Y-M-D 时间 H:M:S". The caller decides what the end after the
// seconds means.
void ReadDateAndTime(Reader& r, Record& record) {
  auto field = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  LocalTimestamp& t = record.time;
  r.Literal(kDateLabel.View());
  t.year = field(r.Number(4, 1970, 9999));
  r.Char(layout::kDateSeparator);
  t.month = field(r.Number(2, 1, 12));
  r.Char(layout::kDateSeparator);
  t.day = field(r.Number(2, 1, 31));
  // The day is checked against its month once the day has ended.
  if (r.Ok() && !r.AtEnd() && t.day > DaysInMonth(t.year, t.month)) r.Fail();
  r.Literal(kTimeLabel.View());
  t.hour = field(r.Number(2, 0, 23));
  r.Char(layout::kTimeSeparator);
  t.minute = field(r.Number(2, 0, 59));
  r.Char(layout::kTimeSeparator);
  t.second = field(r.Number(2, 0, 59));
}

struct ParseResult {
  Parse status = Parse::kInvalid;
  std::size_t length = 0;
};

ParseResult ParseAt(const char* p, const char* end, Record& record) {
  Reader r(p, end);
  if (*p == kConnectLead) {
    record.kind = RecordKind::kConnect;
    r.Literal(kConnectHead.View());
    ReadAddress(r, record);
    r.Literal(kPortLabel.View());
    record.port = static_cast<std::uint16_t>(r.Number(5, 0, 65535));
    ReadDateAndTime(r, record);
    r.Literal(kConnectTail.View());
    return {r.Status(), r.Length()};
  }
  record.kind = RecordKind::kDisconnect;
  record.port = 0;
  r.Literal(kDisconnectHead.View());
  ReadAddress(r, record);
  r.Literal(kGoneLabel.View());
  ReadDateAndTime(r, record);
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

void RecordScanner::Compact() {
  if (start_ == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + start_, used_ - start_);
  used_ -= start_;
  offset_ += start_;
  start_ = 0;
}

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
        ReportJunk(out);
        record.offset = offset_ + i;
        record.length = static_cast<std::uint32_t>(r.length);
        out.records.push_back(record);
        i += r.length;
        continue;
      }
      if (r.status != Parse::kInvalid) break;  // wait for more bytes
    }
    // Junk up to the next byte where a record could begin.
    std::size_t next = NextLead(data, i + 1, used_);
    if (!junk_) junk_ = JunkStretch{offset_ + i, 0};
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
      ReportJunk(out);
      record.offset = offset_ + start_;
      record.length = static_cast<std::uint32_t>(r.length);
      out.records.push_back(record);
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

}  // namespace varnholt::exporter
