// JSON lines from raw bytes to events, as the exporter reads them: every
// line that the reader takes is valid JSON by another parser
// (nlohmann-json) with the same values in its fields, and its fields are
// within their bounds (cleaned hostname, dotted address, port, time); the
// exporter's own line for that event reads back to the same fields; the
// scanner hands out exactly the lines that the line reader takes, in any
// pieces, and its events, junk, blank lines and the held rest cover the
// input without a gap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/forms/formats.h"
#include "fuzz_support.h"
#include "records/event_time.h"
#include "records/json_event_reader.h"
#include "records/sensor_name.h"

namespace varnholt {
namespace {

using namespace exporter;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

// A connect's address is written back exactly as it was read.
std::string Dotted(const records::IpAddress& a) {
  FUZZ_CHECK(!a.v6);
  return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
         std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]);
}

const nlohmann::json* Path(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &j;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A line that the reader took: the other parser agrees, the bounds hold,
// and the exporter's own line for the event reads back the same.
// A scan watcher's record that the reader took: the other parser agrees on
// what the forms and alerts use of it.
void CheckScanTaken(const nlohmann::json& j, const records::JsonEvent& e) {
  const nlohmann::json* action = Path(j, {"event", "action"});
  FUZZ_CHECK(action && action->is_string());
  FUZZ_CHECK(action->get<std::string>() == records::ActionName(e.kind));
  const nlohmann::json* ip = Path(j, {"source", "ip"});
  if (!records::HasSource(e.kind)) {
    FUZZ_CHECK(ip == nullptr);
  } else {
    FUZZ_CHECK(ip && ip->is_string());
    const std::optional<records::IpAddress> address =
        records::ParseIpAddress(ip->get<std::string>());
    FUZZ_CHECK(address && *address == e.address);
  }
  // The ranges as read: the same ports as the other parser sees, in
  // ascending order, apart.
  std::vector<records::PortRange> expected;
  const nlohmann::json* ports = Path(j, {"varnholt", "scan", "ports"});
  FUZZ_CHECK(ports != nullptr);
  if (ports->is_string()) {
    FUZZ_CHECK(records::ParsePortRanges(ports->get<std::string>(), expected));
  } else {
    FUZZ_CHECK(ports->is_array());
    for (const nlohmann::json& p : *ports) {
      FUZZ_CHECK(p.is_number_unsigned() && p.get<std::uint64_t>() <= 65535);
      const auto port = static_cast<std::uint16_t>(p.get<std::uint64_t>());
      if (!expected.empty() && expected.back().last + 1 == port) {
        expected.back().last = port;
      } else {
        expected.push_back({port, port});
      }
    }
  }
  std::string read, other;
  records::AppendPortRanges(e.ports, read);
  records::AppendPortRanges(expected, other);
  FUZZ_CHECK(read == other);
  FUZZ_CHECK(records::PortCount(e.ports) == e.port_count);
  FUZZ_CHECK(!e.ports.empty() || records::OnlyIcmpKinds(e.kinds));
  for (std::size_t i = 1; i < e.ports.size(); ++i) {
    FUZZ_CHECK(e.ports[i - 1].last < e.ports[i].first);
  }
  const nlohmann::json* probes = Path(j, {"varnholt", "scan", "probes"});
  FUZZ_CHECK(probes && probes->is_number_unsigned() && probes->get<std::uint64_t>() == e.probes);
  FUZZ_CHECK(e.probes >= 1 && e.kinds != 0);
  const nlohmann::json* host = Path(j, {"observer", "hostname"});
  FUZZ_CHECK(host && host->is_string() &&
             records::CleanSensorName(host->get<std::string>()) == e.sensor);
  FUZZ_CHECK(!e.sensor.empty() && e.sensor.size() <= records::kMaxSensorName);
}

void CheckTaken(std::string_view line, const records::JsonEvent& e) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.is_object());
  if (records::IsScan(e.kind)) {
    CheckScanTaken(j, e);
    return;
  }
  const nlohmann::json* ip = Path(j, {"source", "ip"});
  FUZZ_CHECK(ip && ip->is_string() && ip->get<std::string>() == Dotted(e.address));
  const nlohmann::json* action = Path(j, {"event", "action"});
  FUZZ_CHECK(action && action->is_string());
  FUZZ_CHECK(action->get<std::string>() ==
             (e.kind == records::RecordKind::kConnect ? "connect" : "disconnect"));
  const nlohmann::json* port = Path(j, {"destination", "port"});
  if (e.kind == records::RecordKind::kConnect) {
    FUZZ_CHECK(port && port->is_number_unsigned() && port->get<std::uint64_t>() == e.port);
    FUZZ_CHECK(e.port >= 1);
  } else {
    FUZZ_CHECK(port == nullptr && e.port == 0);
  }
  const nlohmann::json* host = Path(j, {"observer", "hostname"});
  FUZZ_CHECK(host && host->is_string() &&
             records::CleanSensorName(host->get<std::string>()) == e.sensor);
  FUZZ_CHECK(!e.sensor.empty() && e.sensor.size() <= records::kMaxSensorName);
  FUZZ_CHECK(records::CleanSensorName(e.sensor) == e.sensor);
  const nlohmann::json* path = Path(j, {"log", "file", "path"});
  FUZZ_CHECK(path && path->is_string() && path->get<std::string>() == e.log_path);
  FUZZ_CHECK(!e.log_path.empty() && e.log_path.size() <= records::kMaxLogPath);
  const nlohmann::json* offset = Path(j, {"log", "offset"});
  FUZZ_CHECK(offset && offset->is_number_unsigned() &&
             offset->get<std::uint64_t>() == e.log_offset);
  const platform::LocalTimestamp& t = e.time;
  FUZZ_CHECK(t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
             t.day <= 31 && t.hour <= 23 && t.minute <= 59 && t.second <= 59);
  FUZZ_CHECK(e.utc_offset_s > -86400 && e.utc_offset_s < 86400);
  const records::EventTime time =
      records::MakeEventTime(t, records::SecondsAsIfUtc(t) - e.utc_offset_s);
  const nlohmann::json* stamp = Path(j, {"@timestamp"});
  FUZZ_CHECK(stamp && stamp->is_string());
  if (stamp->get<std::string>().size() == time.Text().size()) {
    // In the exporter's own form (not Z, not lower case, not -00:00 for an
    // unknown offset) it is the same text.
    std::string text = stamp->get<std::string>();
    if (text[10] == 'T' && text.substr(19) != "-00:00") FUZZ_CHECK(text == time.Text());
  }

  records::Record r{e.kind, e.address, e.port, e.time, e.log_offset, 0};
  static const MessageTexts texts = *LoadMessageTexts();
  EventFormatter formatter(Format::kJsonLines, texts, e.sensor, e.log_path);
  std::string own;
  formatter.Append(r, time, own);
  records::JsonEvent again;
  std::string_view why;
  FUZZ_CHECK(records::ParseJsonEvent(own, again, why));
  FUZZ_CHECK(again.kind == e.kind && again.address == e.address && again.port == e.port &&
             again.sensor == e.sensor && again.log_path == e.log_path &&
             again.log_offset == e.log_offset && again.utc_offset_s == e.utc_offset_s &&
             records::SecondsAsIfUtc(again.time) == records::SecondsAsIfUtc(e.time));
}

struct Scanned {
  std::vector<records::Record> records;
  std::vector<std::string> lines;
  std::vector<records::JunkStretch> junk;
  std::uint64_t cut = 0;
  std::uint64_t position = 0;
};

Scanned ScanInPieces(std::string_view raw, fuzz::Random* random) {
  records::JsonLineScanner scanner;
  records::ScanOutput out;
  Scanned s;
  auto take = [&] {
    FUZZ_CHECK(out.origins.size() == out.records.size());
    s.records.insert(s.records.end(), out.records.begin(), out.records.end());
    for (const records::EventOrigin& o : out.origins) s.lines.emplace_back(out.Text(o.line));
    s.junk.insert(s.junk.end(), out.junk.begin(), out.junk.end());
    out.Clear();
  };
  std::size_t at = 0;
  while (at < raw.size()) {
    std::span<char> space = scanner.Space();
    FUZZ_CHECK(space.size() >= records::JsonLineScanner::kChunkSize);
    std::size_t n = std::min(space.size(), raw.size() - at);
    if (random != nullptr) n = std::min(n, 1 + random->Below(200));
    std::memcpy(space.data(), raw.data() + at, n);
    at += n;
    scanner.Scan(n, out);
    FUZZ_CHECK(scanner.Position() + scanner.Held() == at);
    take();
  }
  s.cut = scanner.Finish(out);
  s.position = scanner.Position();
  take();
  return s;
}

}  // namespace
}  // namespace varnholt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnholt;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Line by line, as the scanner should see them.
  std::vector<std::string_view> taken;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t lf = raw.find('\n', at);
    std::string_view line =
        raw.substr(at, lf == std::string_view::npos ? raw.size() - at : lf - at);
    if (at == 0 && line.starts_with("\xef\xbb\xbf")) line.remove_prefix(3);
    records::JsonEvent e;
    std::string_view why;
    if (records::ParseJsonEvent(line, e, why)) {
      CheckTaken(line, e);
      taken.push_back(Trimmed(line));
    } else {
      FUZZ_CHECK(!why.empty());
    }
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }

  Scanned whole = ScanInPieces(raw, nullptr);
  FUZZ_CHECK(whole.lines.size() == taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) FUZZ_CHECK(whole.lines[i] == taken[i]);
  // Events and junk in order, the gaps between them blank lines only, then
  // the held rest.
  struct Piece {
    std::uint64_t offset, length;
  };
  std::vector<Piece> pieces;
  for (const records::Record& r : whole.records) pieces.push_back({r.offset, r.length});
  for (const records::JunkStretch& j : whole.junk) {
    FUZZ_CHECK(j.length > 0 && !j.why.empty());
    pieces.push_back({j.offset, j.length});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  std::uint64_t end = 0;
  for (const Piece& p : pieces) {
    FUZZ_CHECK(p.offset >= end);
    std::string_view gap = raw.substr(end, p.offset - end);
    if (end == 0 && gap.starts_with("\xef\xbb\xbf")) gap.remove_prefix(3);
    FUZZ_CHECK(std::all_of(gap.begin(), gap.end(), Blank));
    end = p.offset + p.length;
  }
  FUZZ_CHECK(end <= whole.position && whole.position <= raw.size());
  FUZZ_CHECK(whole.cut <= raw.size() - whole.position);

  fuzz::Random random(data, size);
  Scanned pieces_read = ScanInPieces(raw, &random);
  FUZZ_CHECK(pieces_read.lines == whole.lines);
  FUZZ_CHECK(pieces_read.junk.size() == whole.junk.size());
  for (std::size_t i = 0; i < whole.junk.size(); ++i) {
    FUZZ_CHECK(pieces_read.junk[i].offset == whole.junk[i].offset &&
               pieces_read.junk[i].length == whole.junk[i].length &&
               pieces_read.junk[i].why == whole.junk[i].why);
  }
  FUZZ_CHECK(pieces_read.cut == whole.cut && pieces_read.position == whole.position);
  return 0;
}
