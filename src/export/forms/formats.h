// The three forms of an event: a JSON object in the Elastic Common Schema's
// names, an RFC 4180 CSV row, and a CEF line. Each is one line without its
// line end. Lines are formatted by hand into one growing buffer, so that a
// record costs no allocation of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export/forms/alert_json.h"
#include "records/event_time.h"
#include "records/field_text.h"
#include "records/ip_address.h"
#include "records/record_layout.h"
#include "records/record_reader.h"
#include "records/sensor_name.h"

namespace varnholt::exporter {

// kAlertmanager is chosen by the destination, never by --format: one
// Alertmanager alert object per connect event, nothing for a disconnect
// (see alert_json.h).
enum class Format { kJsonLines, kCsv, kCef, kAlertmanager };

// "jsonl", "csv", "cef".
std::optional<Format> ParseFormat(std::string_view name);

// The layout's texts in UTF-8, for the message field: what the record's
// bytes read as, without the line ends that frame a connect record. One
// entry per piece of each table (empty for a number).
struct MessageTexts {
  std::array<std::string, records::layout::kConnect.size()> connect;
  std::array<std::string, records::layout::kDisconnect.size()> disconnect;
};

// Converts the layout's GBK texts; nullopt when the system cannot.
std::optional<MessageTexts> LoadMessageTexts();

// The record's text in UTF-8, appended to out.
void AppendMessage(const MessageTexts& texts, const records::Record& record, std::string& out);

// The records' own writers (field_text.h), used by every form.
using records::AppendDecimal;
using records::AppendJsonString;
using records::AppendPortRanges;

// The record's source address (ip_address.h), appended to out.
inline void AppendAddress(const records::Record& record, std::string& out) {
  records::AppendIpAddress(out, record.address);
}

// The kinds' names in kScanKindNames order, comma-separated ("syn,fin").
inline void AppendKindList(records::ScanKinds kinds, std::string& out) {
  records::AppendScanKinds(out, kinds);
}

// Escaping by the rules of each form; all append to out.
void AppendCsvField(std::string_view text, std::string& out);  // quoted when it must be
void AppendCefExtensionValue(std::string_view text, std::string& out);

// True when text begins as a line of ours in that format does, or is the
// beginning of one cut short: "{\"@timestamp\":\"" for JSON lines, the RFC 3339
// time and a comma for CSV, "CEF:0|Varnholt|Varnholt|" for CEF.
bool BeginsAsEventLine(Format format, std::string_view text);

// What an event read from JSON lines brings of its own (records'
// EventOrigin, its texts resolved): it is formatted with these, not with
// the run's sensor, LOG and the record's offset in LOG.
// A scan record's own fields (records' ScanFacts, resolved).
struct ScanView {
  std::span<const records::PortRange> ports;  // ascending; none only for ICMP kinds
  std::uint32_t port_count = 0;               // the ports the ranges hold
  records::ScanKinds kinds = 0;
  std::uint64_t probes = 0;
  std::uint64_t sources = 0;
  bool ports_cut = false;
  std::string_view first;  // RFC 3339 as the record has it
  std::string_view last;
  records::EventTime last_time;  // last as an instant
  platform::LocalTimestamp last_local;
};

struct OriginView {
  std::string_view line;      // passed on as it is in JSON lines
  std::string_view sensor;    // cleaned, at most kMaxSensorName bytes
  std::string_view log_path;  // the LOG it was read from on its sensor
  std::uint64_t log_offset = 0;
  ScanView scan = {};  // a scan record's (records::IsScan(record.kind))
};

// The view of an event that a scanner read from JSON lines, its texts
// (and a scan's ports) resolved in scan.
OriginView MakeOriginView(const records::ScanOutput& scan, const records::EventOrigin& origin,
                          records::RecordKind kind);

class EventFormatter {
 public:
  // sensor and log_path in UTF-8; resolve_after_s only for alerts.
  EventFormatter(Format format, MessageTexts texts, std::string_view sensor,
                 std::string_view log_path,
                 std::int64_t resolve_after_s = kDefaultResolveAfterSeconds);

  // The CSV header line, or empty.
  std::string_view Header() const;

  // Appends the event's line (no line end) to out; origin: for an event
  // read from JSON lines, null for a record of log.log. A scan record
  // (which only JSON lines hold) without its origin adds nothing.
  void Append(const records::Record& record, const records::EventTime& time,
              const OriginView* origin, std::string& out) const;
  void Append(const records::Record& record, const records::EventTime& time,
              std::string& out) const {
    Append(record, time, nullptr, out);
  }

  // No line that Append writes is longer than this (without the line end),
  // for an event of either kind of input.
  std::size_t LongestLine() const;

 private:
  void AppendJson(const records::Record& record, const records::EventTime& time,
                  std::string& out) const;
  void AppendCsv(const records::Record& record, const records::EventTime& time,
                 const OriginView* origin, std::string& out) const;
  void AppendCef(const records::Record& record, const records::EventTime& time,
                 const OriginView* origin, std::string& out) const;
  void AppendScanCef(const records::Record& record, const records::EventTime& time,
                     const OriginView& origin, std::string& out) const;

  Format format_;
  MessageTexts texts_;
  std::string sensor_;  // escaped for the format
  std::string log_path_json_;
  AlertContext alert_;
};

}  // namespace varnholt::exporter
