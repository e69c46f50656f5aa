// The line scanner of the JSON reader: raw bytes in bounded chunks into
// lines, each line an event (json_event_schema.cpp) or junk.
#include <algorithm>
#include <cstring>

#include "records/json_event_reader.h"
#include "records/json_lexer.h"

namespace varnholt::records {

namespace {

// The UTF-8 byte order mark. It is dropped only from a line that starts at offset 0; anywhere else
// the bytes stay and go to the parser.
constexpr std::string_view kBom = "\xef\xbb\xbf";

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && json::IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && json::IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Room for the longest line still kept without its end, a full chunk after it, and one byte more.
JsonLineScanner::JsonLineScanner(std::uint64_t offset, JsonEventRules rules)
    : buffer_(kChunkSize + kMaxJsonLine + 1), offset_(offset), rules_(rules) {}

std::span<char> JsonLineScanner::Space() {
  return std::span<char>(buffer_.data() + used_, buffer_.size() - used_);
}

// Where the first byte not yet settled lies in the input. An overlong line counts from its first
// byte, though its bytes are no longer in the buffer.
std::uint64_t JsonLineScanner::Position() const {
  return overlong_ ? overlong_at_ : offset_ + start_;
}

// Can exceed the buffer's size while a line is overlong: begun at 1000 and read up to 201000, it
// holds 200000.
std::size_t JsonLineScanner::Held() const {
  return static_cast<std::size_t>(offset_ + used_ - Position());
}

void JsonLineScanner::Compact() { CompactScanBuffer(buffer_, offset_, start_, used_); }

// end leaves out the line feed, while length counts it when there is one. Both at and length
// describe the raw line, before the mark and blanks are cut.
void JsonLineScanner::TakeLine(std::size_t begin, std::size_t end, std::size_t length,
                               ScanOutput& out) {
  const std::uint64_t at = offset_ + begin;
  std::string_view line(buffer_.data() + begin, end - begin);
  if (at == 0 && line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = Trimmed(line);
  if (line.empty()) return;  // a blank line holds nothing to lose
  std::string_view why;
  if (!ParseJsonEvent(line, event_, why, rules_)) {
    out.junk.push_back({at, length, why});
    return;
  }
  // Gives back an offset and a length, not a view, because out.text may move as it grows. With 100
  // bytes there already, "abc" becomes {100, 3}.
  auto put = [&out](std::string_view text) {
    TextRange range{static_cast<std::uint32_t>(out.text.size()),
                    static_cast<std::uint32_t>(text.size())};
    out.text.append(text);
    return range;
  };
  // Each event adds one record here and one origin at the end, so the two lists grow in step.
  out.records.push_back(Record{event_.kind, event_.address, event_.port, event_.time, at,
                               static_cast<std::uint32_t>(length)});
  EventOrigin origin;
  origin.line = put(line);
  origin.sensor = put(event_.sensor);
  origin.log_path = put(event_.log_path);
  origin.log_offset = event_.log_offset;
  origin.utc_offset_s = event_.utc_offset_s;
  if (IsScan(event_.kind)) {
    ScanFacts& scan = origin.scan;
    // Taken before the insert below, while the size of out.ports is still the index of this
    // event's first port.
    scan.ports = {static_cast<std::uint32_t>(out.ports.size()),
                  static_cast<std::uint32_t>(event_.ports.size())};
    scan.port_count = event_.port_count;
    out.ports.insert(out.ports.end(), event_.ports.begin(), event_.ports.end());
    scan.kinds = event_.kinds;
    scan.probes = event_.probes;
    scan.sources = event_.sources;
    scan.ports_cut = event_.ports_cut;
    scan.first = put(event_.first);
    scan.last = put(event_.last);
    scan.last_time = event_.last_time;
    scan.last_utc_offset_s = event_.last_utc_offset_s;
  }
  out.origins.push_back(origin);
}

void JsonLineScanner::Scan(std::size_t count, ScanOutput& out) {
  used_ += std::min(count, buffer_.size() - used_);
  const char* data = buffer_.data();
  for (;;) {
    // Bytes searched by an earlier call hold no line feed, so a line that arrives in many pieces
    // is not searched again from its start.
    const std::size_t from = start_ + searched_;
    const void* lf = std::memchr(data + from, '\n', used_ - from);
    if (lf == nullptr) {
      searched_ = used_ - start_;
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    if (overlong_) {
      // The junk runs from the line's first byte through its line feed, including the bytes
      // dropped in earlier calls.
      out.junk.push_back({overlong_at_, offset_ + end + 1 - overlong_at_, "longer than 64 KiB"});
      overlong_ = false;
    } else {
      TakeLine(start_, end, end + 1 - start_, out);
    }
    start_ = end + 1;
    searched_ = 0;
  }
  if (!overlong_ && used_ - start_ > kMaxJsonLine) {
    overlong_ = true;
    overlong_at_ = offset_ + start_;
  }
  if (overlong_) {
    // The rest of a line that is junk already: not kept.
    start_ = used_;
    searched_ = 0;
  }
  Compact();
}

// Parses into a local event, so asking changes nothing in the scanner.
bool JsonLineScanner::CanSettle() const {
  if (overlong_ || used_ == start_) return false;
  std::string_view line(buffer_.data() + start_, used_ - start_);
  if (offset_ + start_ == 0 && line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = Trimmed(line);
  if (line.empty()) return false;
  JsonEvent event;
  std::string_view why;
  return ParseJsonEvent(line, event, why, rules_);
}

// Takes a last line without a line feed only if it parses. An unfinished one stays held rather
// than becoming junk, since more bytes may complete it.
void JsonLineScanner::Settle(ScanOutput& out) {
  if (!CanSettle()) return;
  TakeLine(start_, used_, used_ - start_, out);
  start_ = used_;
  searched_ = 0;
  Compact();
}

std::uint64_t JsonLineScanner::Finish(ScanOutput& out) {
  Settle(out);
  // An overlong line leaves start_ equal to used_, so it would look empty here; its length comes
  // from Held() instead.
  if (!overlong_) {
    std::string_view held(buffer_.data() + start_, used_ - start_);
    // Blank space at the end begins nothing; it stays held all the same.
    if (Trimmed(held).empty()) return 0;
  }
  return Held();
}

// The buffer's old bytes need no clearing: with used_ at 0 none of them is read again. The rules
// stay as constructed.
void JsonLineScanner::Reset(std::uint64_t offset) {
  offset_ = offset;
  start_ = 0;
  used_ = 0;
  searched_ = 0;
  overlong_ = false;
  overlong_at_ = 0;
}

}  // namespace varnholt::records
