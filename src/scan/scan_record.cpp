/*
 * Builds one JSON object from a scan window by appending to a single string from left to right, so
 * the braces and commas in the literals must match the order of the steps. The window's shape
 * picks the action, whether a source address appears and how the message begins. Times and the
 * sensor name go through AppendJsonString, which brings its own quotes; other text gets its quotes
 * from the literals.
 */
#include "scan/scan_record.h"

#include "generated/version.h"
#include "records/field_text.h"

namespace varnholt::scan {

namespace {

using records::AppendDecimal;
using records::AppendJsonString;

std::string_view Action(ScanShape shape) {
  switch (shape) {
    case ScanShape::kOverflow:
      return "scan-overflow";
    case ScanShape::kNoise:
      return "scan-noise";
    case ScanShape::kScan:
      break;
  }
  return "scan";
}

// The separator carries the inner quotes, so the list needs only one quote at each end. With no
// kinds nothing is added, and the caller's brackets form an empty array rather than one holding an
// empty string.
void AppendQuotedKinds(ScanKinds kinds, std::string& out) {
  std::string list;
  records::AppendScanKinds(list, kinds, "\",\"");
  if (list.empty()) return;
  out.push_back('"');
  out.append(list);
  out.push_back('"');
}

}  // namespace

std::string FormatScanRecord(const ScanWindow& window, const RecordContext& context) {
  std::string out;
  out.reserve(640);
  std::string address;
  if (window.shape == ScanShape::kScan) records::AppendIpAddress(address, window.source);
  out.append("{\"@timestamp\":");
  AppendJsonString(context.first, out);
  out.append(
      ",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
      "\"type\":[\"info\"],\"action\":\"");
  out.append(Action(window.shape));
  out.append("\",\"dataset\":\"varnholt.scan\"}");
  if (window.shape == ScanShape::kScan) {
    out.append(",\"source\":{\"ip\":\"");
    out.append(address);
    out.append("\"}");
  }
  // Lowest returns 0 for an empty set, so without this check a window of ICMP probes alone would
  // claim port 0.
  if (!window.ports.Empty()) {
    out.append(",\"destination\":{\"port\":");
    AppendDecimal(window.ports.Lowest(), out);
    out.push_back('}');
  }
  out.append(",\"observer\":{\"hostname\":");
  AppendJsonString(context.sensor, out);
  out.append(",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"" VARNHOLT_VERSION
             "\"}");
  out.append(",\"varnholt\":{\"scan\":{\"ports\":\"");
  // The limit counts all of out, not just the ports, hence the current size is added: with 500
  // bytes written it is 500 + 16384 = 16884.
  const bool whole = window.ports.AppendRanges(out, out.size() + kMostPortText);
  out.append("\",\"kind\":[");
  AppendQuotedKinds(window.kinds, out);
  out.append("],\"probes\":");
  AppendDecimal(window.probes, out);
  out.append(",\"first\":");
  AppendJsonString(context.first, out);
  out.append(",\"last\":");
  AppendJsonString(context.last, out);
  out.append(",\"sources\":");
  AppendDecimal(window.sources, out);
  // Ports can be missing for two reasons: the window dropped some, or the ranges text above
  // reached its limit. The field is left out when neither holds.
  if (window.ports_cut || !whole) out.append(",\"ports_cut\":true");
  // Half-open and stealth probes prove nothing about who sent them.
  out.append(",\"verified\":false},\"watcher\":{\"lost\":");
  AppendDecimal(context.counts.lost, out);
  out.append(",\"merged\":");
  AppendDecimal(context.counts.merged, out);
  out.append(",\"limited\":");
  AppendDecimal(context.counts.limited, out);
  out.append("}},\"message\":\"");
  switch (window.shape) {
    case ScanShape::kOverflow:
      out.append("Scan probes from ");
      AppendDecimal(window.sources, out);
      out.append(" sources merged while the table was full: ");
      break;
    case ScanShape::kNoise:
      out.append("Background noise from ");
      AppendDecimal(window.sources, out);
      out.append(window.sources == 1 ? " source" : " sources");
      out.append(" below the scan threshold: ");
      break;
    case ScanShape::kScan:
      out.append("Scan from ");
      out.append(address);
      out.append(": ");
      break;
  }
  AppendDecimal(window.probes, out);
  out.append(window.probes == 1 ? " probe to " : " probes to ");
  // Counts the ports the window holds, including those the ranges text had no room for.
  AppendDecimal(window.ports.Size(), out);
  if (window.shape == ScanShape::kNoise) out.append(" top");
  out.append(window.ports.Size() == 1 ? " port (" : " ports (");
  records::AppendScanKinds(out, window.kinds);
  out.append("); unverified source");
  if (window.shape != ScanShape::kScan) out.push_back('s');
  out.append("\"}");
  return out;
}

}  // namespace varnholt::scan
