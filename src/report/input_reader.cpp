#include "report/input_reader.h"

#include <algorithm>
#include <cstring>

#include "records/json_event_reader.h"

namespace varnholt::report {

namespace {

// An IPv4 address as the visits count it, most significant byte first.
std::uint32_t Ipv4Number(const records::IpAddress& a) {
  const auto& b = a.bytes;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// What one record of the scanner's output is to the report. origin: its
// JSON line's, null for a record of log.log (whose sensor is log_sensor).
LineKind FromRecord(const records::ScanOutput& out, const records::Record& r,
                    const records::EventOrigin* origin, SensorNames& sensors,
                    std::uint16_t log_sensor, Visit& visit, ScanRecord& scan) {
  const std::uint16_t sensor =
      origin != nullptr ? sensors.Intern(out.Text(origin->sensor)) : log_sensor;
  if (records::IsScan(r.kind) && origin != nullptr) {
    const records::ScanFacts& facts = origin->scan;
    scan.overflow = r.kind == records::RecordKind::kScanOverflow;
    scan.noise = r.kind == records::RecordKind::kScanNoise;
    scan.address = r.address;
    scan.sensor = sensor;
    scan.kinds = facts.kinds;
    scan.first = ToLocalSeconds(r.time);
    // The last probe on the first one's clock: the reader holds last no
    // earlier than first, but its offset may differ.
    const LocalSeconds span = (ToLocalSeconds(facts.last_time) - facts.last_utc_offset_s) -
                              (scan.first - origin->utc_offset_s);
    scan.last = scan.first + std::max<LocalSeconds>(span, 0);
    scan.probes = facts.probes;
    scan.sources = facts.sources;
    scan.ports.clear();
    for (const records::PortRange& p : out.Ports(facts.ports))
      scan.ports.emplace_back(p.first, p.last);
    return LineKind::kScan;
  }
  Visit v;
  if (r.kind == records::RecordKind::kConnect) {
    v.kind = VisitKind::kConnect;
    v.port = r.port;
  } else {
    v.kind = VisitKind::kDisconnect;
  }
  // A connect or disconnect record is IPv4 (both readers hold to it).
  v.address = Ipv4Number(r.address);
  // The local reading, as a log.log record's time is counted.
  v.time = ToLocalSeconds(r.time);
  v.sensor = sensor;
  visit = v;
  return LineKind::kVisit;
}

constexpr records::JsonEventRules kReportRules{.log_origin_required = false};

}  // namespace

LineKind ReadEventLine(std::string_view line, SensorNames& sensors, Visit& visit,
                       ScanRecord& scan) {
  // The same reader as a whole input's, over this one line; each call's
  // own, as the fuzz target and the tests call this alone. At offset 1,
  // so that no byte-order mark is taken off it.
  thread_local records::JsonLineScanner scanner(1, kReportRules);
  thread_local records::ScanOutput out;
  scanner.Reset(1);
  out.Clear();
  if (line.size() > records::kMaxJsonLine) return LineKind::kNone;
  std::span<char> space = scanner.Space();
  std::memcpy(space.data(), line.data(), line.size());
  space[line.size()] = '\n';
  scanner.Scan(line.size() + 1, out);
  if (out.records.size() != 1) return LineKind::kNone;
  return FromRecord(out, out.records[0], &out.origins[0], sensors, 0, visit, scan);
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
    : sensors_(sensors),
      log_sensor_(log_sensor),
      scanner_(records::InputKind::kAuto, kReportRules) {}

void InputReader::Feed(std::string_view bytes, std::vector<Visit>& out) {
  while (!bytes.empty()) {
    std::span<char> space = scanner_.Space();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    scanner_.Scan(n, scan_);
    Take(out);
  }
}

void InputReader::Take(std::vector<Visit>& out) {
  const bool json = !scan_.origins.empty();
  for (std::size_t i = 0; i < scan_.records.size(); ++i) {
    Visit v;
    ScanRecord scan;
    const records::EventOrigin* origin = json ? &scan_.origins[i] : nullptr;
    if (FromRecord(scan_, scan_.records[i], origin, sensors_, log_sensor_, v, scan) ==
        LineKind::kScan) {
      scans_.push_back(std::move(scan));
    } else {
      out.push_back(v);
    }
  }
  records_ += scan_.records.size();
  for (const records::JunkStretch& j : scan_.junk) skipped_ += j.length;
  scan_.Clear();
}

void InputReader::Finish(std::vector<Visit>& out) {
  // The start of a record that the input cuts off is skipped.
  skipped_ += scanner_.Finish(scan_);
  Take(out);
}

}  // namespace varnholt::report
