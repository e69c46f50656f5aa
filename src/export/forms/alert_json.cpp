#include "export/forms/alert_json.h"

#include "export/forms/formats.h"

namespace varnholt::exporter {

namespace {

// The local time at the start of an event time's text: 2026-12-21T02:16:39.
constexpr std::size_t kLocalTimeLength = 19;

// A scan from one source: grouped with that visitor's connections by the
// same labels (sensor, source_ip), and told apart from the other scans of
// that source by its first probe's time, its ports' span and its probes,
// which stay the same whenever the record is sent again.
void AppendScanAlert(const AlertContext& context, const records::Record& record,
                     const records::EventTime& time, const OriginView& origin, std::string& out) {
  const ScanView& scan = origin.scan;
  std::string sensor_json;
  AppendJsonString(origin.sensor, sensor_json);
  const std::string_view sensor_text =
      std::string_view(sensor_json).substr(1, sensor_json.size() - 2);
  out.append("{\"labels\":{\"alertname\":\"HoneypotScan\",\"sensor\":");
  out.append(sensor_json);
  out.append(",\"source_ip\":\"");
  AppendAddress(record, out);
  out.append("\",\"severity\":\"info\",\"scan\":\"");
  out.append(std::string_view(time.Text()).substr(0, kLocalTimeLength));
  out.push_back('/');
  // An ICMP-only scan has no port: its span is empty.
  if (!scan.ports.empty()) {
    AppendDecimal(scan.ports.front().first, out);
    out.push_back('-');
    AppendDecimal(scan.ports.back().last, out);
  }
  out.push_back('/');
  AppendDecimal(scan.probes, out);
  out.append("\"},\"annotations\":{\"summary\":\"");
  AppendAddress(record, out);
  if (scan.ports.empty()) {
    out.append(" probed ");  // ICMP requests only
  } else {
    out.append(" scanned ");
    AppendDecimal(scan.port_count, out);
    out.append(scan.port_count == 1 ? " port on " : " ports on ");
  }
  out.append(sensor_text);
  out.append(" (unverified source)\",\"ports\":\"");
  AppendPortRanges(scan.ports, out);
  out.append("\",\"kinds\":\"");
  AppendKindList(scan.kinds, out);
  out.append("\",\"probes\":\"");
  AppendDecimal(scan.probes, out);
  out.append("\",\"first\":\"");
  out.append(time.Text());
  out.append("\",\"last\":\"");
  out.append(scan.last_time.Text());
  // Anyone can send a half-open probe under any address.
  out.append(
      "\",\"verified\":\"false\",\"message\":\"Half-open or stealth probes: the source "
      "address is not verified and may be forged; do not ban it.\"},\"startsAt\":\"");
  out.append(time.Text());
  out.append("\",\"endsAt\":\"");
  out.append(LaterEventTime(scan.last_local, scan.last_time, context.resolve_after_s).Text());
  out.append("\"}");
}

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      n = n * 10 + (text[digits] - '0');
      if (n > kMaxResolveAfterSeconds) return std::nullopt;
      ++digits;
    }
    if (digits == 0 || digits == text.size()) return std::nullopt;
    switch (text[digits]) {
      case 's':
        break;
      case 'm':
        n *= 60;
        break;
      case 'h':
        n *= 3600;
        break;
      default:
        return std::nullopt;
    }
    total += n;
    if (total > kMaxResolveAfterSeconds) return std::nullopt;
    text.remove_prefix(digits + 1);
  }
  if (total < 1) return std::nullopt;
  return total;
}

records::EventTime LaterEventTime(const platform::LocalTimestamp& local,
                                  const records::EventTime& time, std::int64_t seconds) {
  std::int64_t local_seconds = records::SecondsAsIfUtc(local) + seconds;
  std::int64_t days = local_seconds >= 0 ? local_seconds / 86400 : (local_seconds - 86399) / 86400;
  std::int64_t in_day = local_seconds - days * 86400;
  const records::CivilDate date = records::CivilFromDays(days);
  platform::LocalTimestamp later;
  later.year = static_cast<std::uint16_t>(date.year);
  later.month = static_cast<std::uint16_t>(date.month);
  later.day = static_cast<std::uint16_t>(date.day);
  later.hour = static_cast<std::uint16_t>(in_day / 3600);
  later.minute = static_cast<std::uint16_t>(in_day / 60 % 60);
  later.second = static_cast<std::uint16_t>(in_day % 60);
  return records::MakeEventTime(later, time.epoch_ms / 1000 + seconds);
}

AlertContext MakeAlertContext(std::string_view sensor, std::string_view log_path,
                              std::int64_t resolve_after_s) {
  AlertContext c;
  AppendJsonString(sensor, c.sensor_json);
  AppendJsonString(log_path, c.log_path_json);
  c.resolve_after_s = resolve_after_s;
  return c;
}

void AppendAlert(const AlertContext& context, const MessageTexts& texts,
                 const records::Record& record, const records::EventTime& time,
                 const OriginView* origin, std::string& out) {
  if (record.kind == records::RecordKind::kScan && origin != nullptr) {
    AppendScanAlert(context, record, time, *origin, out);
    return;
  }
  // A disconnect, and scan-overflow and scan-noise records, which name no
  // source.
  if (record.kind != records::RecordKind::kConnect) return;
  std::string sensor_json;
  if (origin != nullptr) AppendJsonString(origin->sensor, sensor_json);
  const std::string_view sensor = origin != nullptr ? sensor_json : context.sensor_json;
  out.append("{\"labels\":{\"alertname\":\"HoneypotConnection\",\"sensor\":");
  out.append(sensor);
  out.append(",\"source_ip\":\"");
  AppendAddress(record, out);
  out.append("\",\"destination_port\":\"");
  AppendDecimal(record.port, out);
  // One alert per visit, the same one whenever the record is sent again:
  // the record's own local time (which sorts the visits to a port in time
  // order) and its offset in its own sensor's log, so that an event
  // forwarded through a collector is the alert its sensor would raise.
  const std::uint64_t offset = origin != nullptr ? origin->log_offset : record.offset;
  out.append("\",\"severity\":\"warning\",\"visit\":\"");
  out.append(std::string_view(time.Text()).substr(0, kLocalTimeLength));
  out.push_back('/');
  AppendDecimal(offset, out);
  out.append("\"},\"annotations\":{\"summary\":\"");
  AppendAddress(record, out);
  out.append(" connected to port ");
  AppendDecimal(record.port, out);
  out.append(" on ");
  out.append(sensor.substr(1, sensor.size() - 2));
  // The layout's texts hold no character that JSON escapes.
  out.append("\",\"message\":\"");
  AppendMessage(texts, record, out);
  out.append("\",\"log_offset\":\"");
  AppendDecimal(offset, out);
  out.append("\",\"log_path\":");
  if (origin != nullptr) {
    AppendJsonString(origin->log_path, out);
  } else {
    out.append(context.log_path_json);
  }
  out.append("},\"startsAt\":\"");
  out.append(time.Text());
  out.append("\",\"endsAt\":\"");
  out.append(LaterEventTime(record.time, time, context.resolve_after_s).Text());
  out.append("\"}");
}

}  // namespace varnholt::exporter
