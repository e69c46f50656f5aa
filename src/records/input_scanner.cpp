#include "records/input_scanner.h"

#include <algorithm>
#include <cstring>

#include "records/json_event_reader.h"
#include "records/record_reader.h"

namespace varnholt::records {

namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// As much blank space as is held before the kind is told; more of it
// makes the input log.log, whose records begin with a line end.
constexpr std::size_t kUndecidedBytes = RecordScanner::kChunkSize;

}  // namespace

void CompactScanBuffer(std::vector<char>& buffer, std::uint64_t& offset, std::size_t& start,
                       std::size_t& used) {
  if (start == 0) return;
  std::memmove(buffer.data(), buffer.data() + start, used - start);
  used -= start;
  offset += start;
  start = 0;
}

std::string_view ActionName(RecordKind kind) {
  switch (kind) {
    case RecordKind::kConnect:
      return "connect";
    case RecordKind::kDisconnect:
      return "disconnect";
    case RecordKind::kScan:
      return "scan";
    case RecordKind::kScanOverflow:
      return "scan-overflow";
    case RecordKind::kScanNoise:
      return "scan-noise";
  }
  return "connect";
}

std::optional<InputKind> ParseInputKind(std::string_view name) {
  if (name == "auto") return InputKind::kAuto;
  if (name == "log") return InputKind::kLog;
  if (name == "jsonl") return InputKind::kJsonLines;
  return std::nullopt;
}

InputKind KindOfHead(std::string_view head) {
  if (head.starts_with(kBom)) {
    head.remove_prefix(kBom.size());
  } else if (head.size() < kBom.size() && !head.empty() && kBom.starts_with(head)) {
    // One or two bytes of a mark may still grow into a whole one, so they tell nothing yet; taken
    // as text they would mean log.log.
    return InputKind::kAuto;
  }
  auto first = std::find_if_not(head.begin(), head.end(), IsBlank);
  if (first == head.end()) return InputKind::kAuto;
  return *first == '{' ? InputKind::kJsonLines : InputKind::kLog;
}

LogScanner::LogScanner(InputKind kind, JsonEventRules rules)
    : given_(kind),
      current_(kind),
      log_(std::make_unique<RecordScanner>()),
      json_(std::make_unique<JsonLineScanner>(0, rules)),
      pending_(kind == InputKind::kAuto ? kUndecidedBytes : 0) {}

LogScanner::~LogScanner() = default;

// Callers rule out kAuto first, since this would answer it with the log reader.
InputScanner& LogScanner::Chosen() const {
  return current_ == InputKind::kJsonLines ? *json_ : *log_;
}

void LogScanner::Decide(InputKind kind, ScanOutput* out) {
  current_ = kind;
  InputScanner& chosen = Chosen();
  // offset_ is where pending_ begins, so the replayed events keep their offsets in the file.
  chosen.Reset(offset_);
  // Both readers take at least a chunk at once after a reset.
  std::size_t at = 0;
  while (at < pending_used_) {
    std::span<char> space = chosen.Space();
    std::size_t n = std::min(space.size(), pending_used_ - at);
    std::memcpy(space.data(), pending_.data() + at, n);
    chosen.Scan(n, *out);
    at += n;
  }
  pending_used_ = 0;
}

std::span<char> LogScanner::Space() {
  if (current_ != InputKind::kAuto) return Chosen().Space();
  return std::span<char>(pending_.data() + pending_used_, pending_.size() - pending_used_);
}

void LogScanner::Scan(std::size_t count, ScanOutput& out) {
  if (current_ != InputKind::kAuto) {
    Chosen().Scan(count, out);
    return;
  }
  pending_used_ += std::min(count, pending_.size() - pending_used_);
  InputKind kind = KindOfHead(std::string_view(pending_.data(), pending_used_));
  // A buffer full of blanks has to be decided now, or Space() would come back empty and reading
  // could not go on.
  if (kind == InputKind::kAuto && pending_used_ == pending_.size()) kind = InputKind::kLog;
  if (kind != InputKind::kAuto) Decide(kind, &out);
}

void LogScanner::Settle(ScanOutput& out) {
  if (current_ != InputKind::kAuto) Chosen().Settle(out);
}

std::uint64_t LogScanner::Finish(ScanOutput& out) {
  // Only blank space so far: read as log.log, whose reader knows what a
  // line end at the end of the file may begin.
  if (current_ == InputKind::kAuto) {
    // With nothing read the kind stays open, so the first bytes to come can still tell it.
    if (pending_used_ == 0) return 0;
    Decide(InputKind::kLog, &out);
  }
  return Chosen().Finish(out);
}

std::uint64_t LogScanner::Position() const {
  // Undecided bytes do not count as passed, so a resume reads them again.
  return current_ == InputKind::kAuto ? offset_ : Chosen().Position();
}

std::size_t LogScanner::Held() const {
  return current_ == InputKind::kAuto ? pending_used_ : Chosen().Held();
}

bool LogScanner::CanSettle() const { return current_ != InputKind::kAuto && Chosen().CanSettle(); }

void LogScanner::Reset(std::uint64_t offset) {
  offset_ = offset;
  pending_used_ = 0;
  current_ = given_;
  if (current_ != InputKind::kAuto) Chosen().Reset(offset);
}

void LogScanner::Tell(std::string_view head) {
  // Held bytes begin at offset_; choosing a reader here without replaying them would lose them.
  if (current_ != InputKind::kAuto || pending_used_ != 0) return;
  InputKind kind = KindOfHead(head);
  if (kind == InputKind::kAuto) return;
  current_ = kind;
  Chosen().Reset(offset_);
}

}  // namespace varnholt::records
