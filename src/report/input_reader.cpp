#include "report/input_reader.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace varnholt::report {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A UTF-8 byte-order mark, which some tools put before JSON lines.
constexpr std::string_view kBom = "\xef\xbb\xbf";

// Dotted decimal without leading zeros, as the exporter writes it.
bool ParseAddress(std::string_view text, std::uint32_t& address) {
  std::uint32_t value = 0;
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    std::size_t start = i;
    unsigned octet = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t n = i - start;
    if (n == 0 || octet > 255 || (n > 1 && text[start] == '0')) return false;
    value = value << 8 | octet;
    ++octets;
    if (octets < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  address = value;
  return true;
}

// The local date and time at the head of "YYYY-MM-DDTHH:MM:SS(.fff)(zone)".
bool ParseTimestamp(std::string_view text, LocalSeconds& time) {
  if (text.size() < 19 || text[10] != 'T') return false;
  std::optional<LocalSeconds> t = ParseIsoDateTime(text.substr(0, 19), false);
  if (!t) return false;
  time = *t;
  return true;
}

const nlohmann::json* Member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* Path(const nlohmann::json& root, const char* a, const char* b) {
  const nlohmann::json* outer = Member(root, a);
  return outer ? Member(*outer, b) : nullptr;
}

}  // namespace

bool ParseEventLine(std::string_view line, SensorNames& sensors, Visit& visit) {
  nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded() || !event.is_object()) return false;
  const nlohmann::json* stamp = Member(event, "@timestamp");
  const nlohmann::json* action = Path(event, "event", "action");
  const nlohmann::json* ip = Path(event, "source", "ip");
  const nlohmann::json* host = Path(event, "observer", "hostname");
  if (!stamp || !stamp->is_string() || !action || !action->is_string() || !ip || !ip->is_string() ||
      !host || !host->is_string()) {
    return false;
  }
  Visit v;
  if (!ParseTimestamp(stamp->get_ref<const std::string&>(), v.time)) return false;
  if (!ParseAddress(ip->get_ref<const std::string&>(), v.address)) return false;
  const std::string& what = action->get_ref<const std::string&>();
  if (what == "connect") {
    const nlohmann::json* port = Path(event, "destination", "port");
    if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return false;
    v.kind = VisitKind::kConnect;
    v.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  } else if (what == "disconnect") {
    v.kind = VisitKind::kDisconnect;
  } else {
    return false;
  }
  v.sensor = sensors.Intern(host->get_ref<const std::string&>());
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
      if (pending_.size() <= exporter::RecordScanner::kChunkSize) return;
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
  for (const exporter::Record& r : scan_.records) {
    Visit v;
    v.kind =
        r.kind == exporter::RecordKind::kConnect ? VisitKind::kConnect : VisitKind::kDisconnect;
    v.address = std::uint32_t{r.address[0]} << 24 | std::uint32_t{r.address[1]} << 16 |
                std::uint32_t{r.address[2]} << 8 | r.address[3];
    v.port = r.port;
    v.sensor = log_sensor_;
    v.time = ToLocalSeconds(r.time);
    out.push_back(v);
  }
  records_ += scan_.records.size();
  for (const exporter::JunkStretch& j : scan_.junk) skipped_ += j.length;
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
    } else {
      line_.push_back('\n');
      EndLine(out);
    }
    bytes.remove_prefix(lf + 1);
  }
}

void InputReader::EndLine(std::vector<Visit>& out) {
  std::string_view text = line_;
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  Visit v;
  if (text.empty()) {
    // A blank line holds nothing to lose.
  } else if (ParseEventLine(text, sensors_, v)) {
    out.push_back(v);
    ++records_;
  } else {
    skipped_ += line_.size();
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
