/*
 * Counts what the export reads and delivers, and renders the counts as Prometheus text. EventRead
 * and ScanRead sort records into counters and pass their time to SawTime, while the delivery
 * methods each update one value. Render loads the values one by one while they may still change,
 * so its text is no snapshot: two families can differ by a record just being counted. Only the
 * newest record's time needs ordering between threads, which have_event_ provides.
 */
#include "export/export_metrics.h"

#include <cstdio>

#include "generated/version.h"

namespace varnholt::exporter {

namespace {

// One slot for every value of a 16-bit port, so that a port indexes connects_ without a range
// check. At 8 bytes a counter this takes 512 KB.
constexpr std::size_t kPorts = 65536;
// Enough for counters that stand alone: no other data is read on the strength of their values.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Writes the two lines that open a family; its samples must follow directly. The help text goes
// out unescaped, so it must hold no backslash or line feed.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A family of one sample without labels.
void Single(std::string& out, const char* name, const char* type, const char* help,
            std::uint64_t value) {
  Family(out, name, type, help);
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// name{label="value"} count: a line for each value, with its counter.
template <typename Values, std::size_t N>
void ByLabel(std::string& out, const char* name, const char* label, const Values& values,
             const std::atomic<std::uint64_t> (&counters)[N]) {
  // Values{} supplies the size because values, a reference parameter, need not be usable in a
  // constant expression.
  static_assert(std::size(Values{}) == N, "a counter for each value");
  for (std::size_t i = 0; i < N; ++i) {
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    // Written without escaping: a label value must hold no quote, backslash or line feed.
    out += values[i];
    out += "\"} ";
    out += std::to_string(counters[i].load(kRelaxed));
    out += '\n';
  }
}

}  // namespace

// std::atomic's default constructor starts each counter at 0.
ExportMetrics::ExportMetrics() : connects_(new std::atomic<std::uint64_t>[kPorts]) {}

// Any kind but kConnect counts as a disconnect here, so scan records must go to ScanRead. The port
// of a disconnect is not kept.
void ExportMetrics::EventRead(records::RecordKind kind, std::uint16_t port, std::int64_t epoch_ms) {
  if (kind == records::RecordKind::kConnect) {
    connects_[port].fetch_add(1, kRelaxed);
  } else {
    disconnects_.fetch_add(1, kRelaxed);
  }
  SawTime(epoch_ms);
}

void ExportMetrics::ScanRead(records::RecordKind kind, records::ScanKinds kinds,
                             std::uint64_t probes, std::int64_t epoch_ms) {
  // The index must follow the order of kScanActions in Render; a kind that is neither overflow nor
  // noise lands on 0, "scan".
  const std::size_t action = kind == records::RecordKind::kScanOverflow ? 1
                             : kind == records::RecordKind::kScanNoise  ? 2
                                                                        : 0;
  scans_[action].fetch_add(1, kRelaxed);
  scan_probes_[action].fetch_add(probes, kRelaxed);
  for (std::size_t i = 0; i < records::kScanKindCount; ++i) {
    // Bit i stands for the name at index i. A record with kinds 0b101 adds one to counters 0 and 2
    // but only one to scans_, so the kinds can sum to more than the records.
    if (kinds & (1u << i)) scans_by_kind_[i].fetch_add(1, kRelaxed);
  }
  SawTime(epoch_ms);
}

void ExportMetrics::SawTime(std::int64_t epoch_ms) {
  // Only this thread writes the time: a plain maximum is enough.
  if (!have_event_.load(kRelaxed) || epoch_ms > last_event_ms_.load(kRelaxed)) {
    last_event_ms_.store(epoch_ms, kRelaxed);
  }
  // Stored after the time, with release: a reader that sees true through its acquire load also
  // sees a time.
  have_event_.store(true, std::memory_order_release);
}

void ExportMetrics::EventsDelivered(std::uint64_t count) { delivered_.fetch_add(count, kRelaxed); }
void ExportMetrics::DeliveryFailed() { failures_.fetch_add(1, kRelaxed); }
// A gauge: the new value replaces the old one, where its neighbours add.
void ExportMetrics::PendingBytes(std::uint64_t bytes) { pending_.store(bytes, kRelaxed); }
void ExportMetrics::SkippedBytes(std::uint64_t bytes) { skipped_.fetch_add(bytes, kRelaxed); }

std::string ExportMetrics::Render() const {
  std::string out;
  out.reserve(4096);
  Family(out, "varnholt_events_total", "counter",
         "Connection records read from LOG since the exporter started, by action and port.");
  for (std::size_t port = 0; port < kPorts; ++port) {
    std::uint64_t n = connects_[port].load(kRelaxed);
    // Ports without a connect are left out; otherwise each scrape would carry 65536 lines.
    if (n == 0) continue;
    out += "varnholt_events_total{action=\"connect\",port=\"";
    out += std::to_string(port);
    out += "\"} ";
    out += std::to_string(n);
    out += '\n';
  }
  out += "varnholt_events_total{action=\"disconnect\"} ";
  out += std::to_string(disconnects_.load(kRelaxed));
  out += '\n';

  // A scan record says how many probes it holds, not how many of each
  // kind: the kinds count records, the probes count by action.
  static constexpr const char* kScanActions[3] = {"scan", "scan-overflow", "scan-noise"};
  Family(out, "varnholt_scans_total", "counter",
         "Scan records read (one per scan; scan-overflow ones merge many sources, scan-noise ones "
         "sum up the sources below the scan threshold), "
         "by action.");
  ByLabel(out, "varnholt_scans_total", "action", kScanActions, scans_);
  Family(out, "varnholt_scan_probes_total", "counter",
         "Probes (half-open and stealth packets) in the scan records read, by action.");
  ByLabel(out, "varnholt_scan_probes_total", "action", kScanActions, scan_probes_);
  Family(
      out, "varnholt_scans_by_kind_total", "counter",
      "Scan records that list each kind of probe (a record of several kinds counts under each).");
  ByLabel(out, "varnholt_scans_by_kind_total", "kind", records::kScanKindNames, scans_by_kind_);

  Family(out, "varnholt_last_event_timestamp_seconds", "gauge",
         "Time of the newest record read, in seconds since the epoch (absent before the first).");
  // Pairs with the release store in SawTime.
  if (have_event_.load(std::memory_order_acquire)) {
    std::int64_t ms = last_event_ms_.load(kRelaxed);
    char text[48];
    // The milliseconds are padded to three digits: 1700000000042 becomes 1700000000.042, not .42.
    std::snprintf(text, sizeof text, "%lld.%03d", static_cast<long long>(ms / 1000),
                  static_cast<int>(ms % 1000 < 0 ? -(ms % 1000) : ms % 1000));
    out += "varnholt_last_event_timestamp_seconds ";
    out += text;
    out += '\n';
  }
  Single(out, "varnholt_export_delivered_events_total", "counter",
         "Events delivered to the destination (disconnects it does not take count too).",
         delivered_.load(kRelaxed));
  Single(out, "varnholt_export_delivery_failures_total", "counter",
         "Failed delivery attempts; each retry counts again.", failures_.load(kRelaxed));
  Single(out, "varnholt_export_pending_bytes", "gauge",
         "Bytes of LOG not delivered yet: its size less the cursor.", pending_.load(kRelaxed));
  Single(out, "varnholt_export_skipped_bytes_total", "counter",
         "Bytes of LOG skipped because they form no record.", skipped_.load(kRelaxed));
  Family(out, "varnholt_build_info", "gauge", "The exporter's version; always 1.");
  // The macro must be a string literal, since it is joined to its neighbours at compile time.
  out += "varnholt_build_info{version=\"" VARNHOLT_VERSION "\"} 1\n";
  return out;
}

}  // namespace varnholt::exporter
