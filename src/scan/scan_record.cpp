#include "scan/scan_record.h"

#include "generated/version.h"
#include "records/field_text.h"
#include "scan/options.h"

namespace varnholt::scan {

namespace {

using records::AppendDecimal;

void AppendKinds(KindSet kinds, std::string& out, bool quoted) {
  bool first = true;
  for (std::size_t i = 0; i < kScanKinds; ++i) {
    auto kind = static_cast<ScanKind>(i);
    if ((kinds & KindBit(kind)) == 0) continue;
    if (!first) out.push_back(',');
    first = false;
    if (quoted) out.push_back('"');
    out.append(KindName(kind));
    if (quoted) out.push_back('"');
  }
}

}  // namespace

std::string KindList(KindSet kinds) {
  std::string out;
  AppendKinds(kinds, out, false);
  return out;
}

std::string FormatScanRecord(const ScanWindow& window, const RecordContext& context) {
  std::string out;
  out.reserve(512 + window.ports.size() * 6);
  const std::string address = window.overflow ? std::string() : FormatAddress(window.source);
  out.append("{\"@timestamp\":");
  records::AppendJsonString(context.first, out);
  out.append(
      ",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
      "\"type\":[\"info\"],\"action\":\"");
  out.append(window.overflow ? "scan-overflow" : "scan");
  out.append("\",\"dataset\":\"varnholt.scan\"}");
  if (!window.overflow) {
    out.append(",\"source\":{\"ip\":\"");
    out.append(address);
    out.append("\"}");
  }
  if (!window.ports.empty()) {
    out.append(",\"destination\":{\"port\":");
    AppendDecimal(window.ports.front(), out);
    out.push_back('}');
  }
  out.append(",\"observer\":{\"hostname\":");
  records::AppendJsonString(context.sensor, out);
  out.append(",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"" VARNHOLT_VERSION
             "\"}");
  out.append(",\"varnholt\":{\"scan\":{\"ports\":[");
  for (std::size_t i = 0; i < window.ports.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendDecimal(window.ports[i], out);
  }
  out.append("],\"kind\":[");
  AppendKinds(window.kinds, out, true);
  out.append("],\"probes\":");
  AppendDecimal(window.probes, out);
  out.append(",\"first\":");
  records::AppendJsonString(context.first, out);
  out.append(",\"last\":");
  records::AppendJsonString(context.last, out);
  out.append(",\"sources\":");
  AppendDecimal(window.sources, out);
  if (window.ports_cut) out.append(",\"ports_cut\":true");
  // Half-open and stealth probes prove nothing about who sent them.
  out.append(",\"verified\":false},\"watcher\":{\"lost\":");
  AppendDecimal(context.counts.lost, out);
  out.append(",\"merged\":");
  AppendDecimal(context.counts.merged, out);
  out.append(",\"limited\":");
  AppendDecimal(context.counts.limited, out);
  out.append("}},\"message\":\"");
  if (window.overflow) {
    out.append("Scan probes from ");
    AppendDecimal(window.sources, out);
    out.append(" sources merged while the table was full: ");
  } else {
    out.append("Scan from ");
    out.append(address);
    out.append(": ");
  }
  AppendDecimal(window.probes, out);
  out.append(window.probes == 1 ? " probe to " : " probes to ");
  AppendDecimal(window.ports.size(), out);
  out.append(window.ports.size() == 1 ? " port (" : " ports (");
  AppendKinds(window.kinds, out, false);
  out.append("); unverified source\"}");
  return out;
}

}  // namespace varnholt::scan
