#include "report/input_reader.h"

#include <algorithm>
#include <cstring>

#include "records/json_event_reader.h"

namespace varnholt::report {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A UTF-8 byte-order mark, which some tools put before JSON lines.
constexpr std::string_view kBom = "\xef\xbb\xbf";

}  // namespace

LineKind ReadEventLine(std::string_view line, SensorNames& sensors, Visit& visit,
                       ScanRecord& scan) {
  // One reader for the exporter and the report; each call's own event,
  // as the fuzz target and the tests call this alone.
  thread_local records::JsonEvent event;
  std::string_view why;
  if (!records::ParseJsonEvent(line, event, why, {.log_origin_required = false})) {
    return LineKind::kNone;
  }
  if (records::IsScan(event.kind)) {
    scan.overflow = event.kind == records::RecordKind::kScanOverflow;
    scan.noise = event.kind == records::RecordKind::kScanNoise;
    scan.address = event.address;
    scan.sensor = sensors.Intern(event.sensor);
    scan.kinds = event.kinds;
    scan.first = ToLocalSeconds(event.time);
    // The last probe on the first one's clock: the reader holds last no
    // earlier than first, but its offset may differ.
    const LocalSeconds span = (ToLocalSeconds(event.last_time) - event.last_utc_offset_s) -
                              (scan.first - event.utc_offset_s);
    scan.last = scan.first + std::max<LocalSeconds>(span, 0);
    scan.probes = event.probes;
    scan.sources = event.sources;
    scan.ports.clear();
    for (const records::PortRange& r : event.ports) scan.ports.emplace_back(r.first, r.last);
    return LineKind::kScan;
  }
  Visit v;
  if (event.kind == records::RecordKind::kConnect) {
    v.kind = VisitKind::kConnect;
    v.port = event.port;
  } else {
    v.kind = VisitKind::kDisconnect;
  }
  // A connect or disconnect event is IPv4 (the reader holds to it).
  const auto& b = event.address.bytes;
  v.address =
      std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  // The local reading, as a log.log record's time is counted.
  v.time = ToLocalSeconds(event.time);
  v.sensor = sensors.Intern(event.sensor);
  visit = v;
  return LineKind::kVisit;
}

bool ParseEventLine(std::string_view line, SensorNames& sensors, Visit& visit) {
  ScanRecord scan;
  Visit v;
  if (ReadEventLine(line, sensors, v, scan) != LineKind::kVisit)
    return false;  // a scan is no visit
  visit = v;
  return true;
}

InputReader::InputReader(SensorNames& sensors, std::uint16_t log_sensor)
    : sensors_(sensors), log_sensor_(log_sensor) {}

namespace {

// The kind that the first bytes tell, or kUndecided while they are only
// blank space (or part of a byte-order mark).
InputKind KindOf(std::string_view head) {
  std::size_t i = 0;
  if (head.substr(0, kBom.size()) == kBom) {
    i = kBom.size();
  } else if (head.size() < kBom.size() && kBom.substr(0, head.size()) == head) {
    return InputKind::kUndecided;
  }
  while (i < head.size() && IsBlank(head[i])) ++i;
  if (i == head.size()) return InputKind::kUndecided;
  return head[i] == '{' ? InputKind::kJsonLines : InputKind::kLog;
}

}  // namespace

void InputReader::Feed(std::string_view bytes, std::vector<Visit>& out) {
  if (kind_ == InputKind::kUndecided) {
    // Kept (it may begin a record) until a byte tells the kind.
    pending_.append(bytes);
    kind_ = KindOf(pending_);
    if (kind_ == InputKind::kUndecided) {
      if (pending_.size() <= records::RecordScanner::kChunkSize) return;
      kind_ = InputKind::kLog;
    }
    std::string held = std::move(pending_);
    pending_.clear();
    Feed(held, out);
    return;
  }
  if (kind_ == InputKind::kLog) {
    FeedLog(bytes, out);
  } else {
    FeedJson(bytes, out);
  }
}

void InputReader::FeedLog(std::string_view bytes, std::vector<Visit>& out) {
  while (!bytes.empty()) {
    std::span<char> space = scanner_.Space();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    scanner_.Scan(n, scan_);
    TakeScan(out);
  }
}

void InputReader::TakeScan(std::vector<Visit>& out) {
  for (const records::Record& r : scan_.records) {
    Visit v;
    v.kind = r.kind == records::RecordKind::kConnect ? VisitKind::kConnect : VisitKind::kDisconnect;
    const auto& b = r.address.bytes;
    v.address =
        std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    v.port = r.port;
    v.sensor = log_sensor_;
    v.time = ToLocalSeconds(r.time);
    out.push_back(v);
  }
  records_ += scan_.records.size();
  for (const records::JunkStretch& j : scan_.junk) skipped_ += j.length;
  scan_.Clear();
}

void InputReader::FeedJson(std::string_view bytes, std::vector<Visit>& out) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (!line_too_long_) {
      if (line_.size() + part.size() > kMaxLine) {
        // Too long to be an event: counted, not kept.
        line_too_long_ = true;
        skipped_ += line_.size();
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    if (line_too_long_) skipped_ += part.size();
    if (lf == std::string_view::npos) return;
    if (line_too_long_) {
      ++skipped_;  // its line end
      line_too_long_ = false;
      first_line_ = false;
    } else {
      line_.push_back('\n');
      EndLine(out);
    }
    bytes.remove_prefix(lf + 1);
  }
}

void InputReader::EndLine(std::vector<Visit>& out) {
  std::string_view text = line_;
  // A byte-order mark only before the input's first line, as the
  // exporter takes it.
  if (first_line_ && text.starts_with(kBom)) text.remove_prefix(kBom.size());
  first_line_ = false;
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  Visit v;
  if (text.empty()) {
    // A blank line holds nothing to lose.
  } else {
    ScanRecord scan;
    switch (ReadEventLine(text, sensors_, v, scan)) {
      case LineKind::kVisit:
        out.push_back(v);
        ++records_;
        break;
      case LineKind::kScan:
        scans_.push_back(std::move(scan));
        ++records_;
        break;
      case LineKind::kNone:
        skipped_ += line_.size();
        break;
    }
  }
  line_.clear();
}

void InputReader::Finish(std::vector<Visit>& out) {
  if (kind_ == InputKind::kUndecided) {
    if (pending_.empty()) return;
    kind_ = InputKind::kLog;
    std::string held = std::move(pending_);
    pending_.clear();
    FeedLog(held, out);
  }
  if (kind_ == InputKind::kLog) {
    skipped_ += scanner_.Finish(scan_);
    TakeScan(out);
  } else if (line_too_long_) {
    line_too_long_ = false;
  } else if (!line_.empty()) {
    EndLine(out);
  }
}

}  // namespace varnholt::report
