#include "export/forms/formats.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "generated/version.h"
#include "platform/text_encoding.h"
#include "records/json_event_reader.h"
#include "records/record_layout.h"

namespace varnholt::exporter {

namespace {

namespace layout = records::layout;

void AppendSigned(std::int64_t value, std::string& out) {
  // A 64-bit value takes at most 20 characters with its sign, so the conversion cannot run out of
  // room.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// CEF's types, which a JSON line's numbers can exceed. A count (an Integer,
// 32-bit signed, or a Long, 64-bit signed) is held at the type's largest
// value: it was at least that many. A Long that is no count (an offset)
// is left out with its label rather than written wrong. A Timestamp is
// milliseconds since the epoch, never before it: a time before 1970 (a
// first second of 1970 east of UTC) is left out, and the receiver's own
// time stands for it.
constexpr std::uint64_t kCefIntegerMax = INT32_MAX;
constexpr std::uint64_t kCefLongMax = INT64_MAX;

void AppendCefCount(std::string_view key, std::uint64_t value, std::uint64_t max,
                    std::string& out) {
  out.append(key);
  AppendDecimal(std::min(value, max), out);
}

void AppendCefTime(std::string_view key, std::int64_t epoch_ms, std::string& out) {
  if (epoch_ms < 0) return;
  out.append(key);
  AppendSigned(epoch_ms, out);
}

// The extensions were written each after a space; the first needs none.
void EndCefExtensions(std::size_t extensions_at, std::string& out) {
  if (out.size() > extensions_at && out[extensions_at] == ' ') out.erase(extensions_at, 1);
}

std::string_view Action(const records::Record& record) { return records::ActionName(record.kind); }

// Without the line ends around a connect record.
std::string_view WithoutLineEnds(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// A message is built in a buffer on the stack and appended at once: it is
// formatted for every record. The texts' size is checked when they are
// loaded; each number has at most five digits.
constexpr std::size_t kMessageRoom = 256;
constexpr std::size_t kNumberRoom = 5;

// The record's pieces in order: texts as converted (a one-byte ASCII
// separator as it is), numbers from record.
template <const auto& kPieces, typename Texts>
void AppendPieces(const Texts& texts, const records::Record& record, std::string& out) {
  char buffer[kMessageRoom];
  std::size_t n = 0;
  layout::ForEachPiece<kPieces>([&](auto i) {
    constexpr layout::Piece piece = kPieces[i];
    if constexpr (piece.field != layout::Field::kText) {
      n += layout::PutDigits(
          layout::NumberOf<piece.field>(record.address.bytes, record.port, record.time),
          buffer + n);
    } else if constexpr (piece.text.size() == 1 &&
                         static_cast<unsigned char>(piece.text[0]) < 0x80) {
      buffer[n++] = piece.text[0];
    } else {
      std::memcpy(buffer + n, texts[i].data(), texts[i].size());
      n += texts[i].size();
    }
  });
  out.append(buffer, n);
}

// False when the system cannot convert a text, or the texts would not fit
// the message buffer.
template <const auto& kPieces, std::size_t N>
bool ConvertTexts(std::array<std::string, N>& texts) {
  std::size_t room = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // A number's slot in texts stays empty, so that text i still belongs to piece i. Its widest
    // form is counted instead of its actual one, which makes the check hold for every record.
    if (kPieces[i].field != layout::Field::kText) {
      room += kNumberRoom;
      continue;
    }
    // Line ends are taken off before conversion because the message goes into a JSON string
    // unescaped, where a raw line end is not allowed.
    std::optional<std::string> utf8 = platform::GbkToUtf8(WithoutLineEnds(kPieces[i].text));
    if (!utf8) return false;
    texts[i] = std::move(*utf8);
    room += texts[i].size();
  }
  // If a layout held 11 numbers, for example, they would reserve 55 of the 256 bytes and leave 201
  // for its texts. Longer texts make the load fail here instead of overrunning the buffer later.
  return room <= kMessageRoom;
}

}  // namespace

// Names match exactly, in lower case. There is none for kAlertmanager, so this never returns it.
std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "jsonl") return Format::kJsonLines;
  if (name == "csv") return Format::kCsv;
  if (name == "cef") return Format::kCef;
  return std::nullopt;
}

std::optional<MessageTexts> LoadMessageTexts() {
  MessageTexts texts;
  // Both layouts have to convert and fit. A failure in either one returns nothing, so no
  // half-filled set reaches a formatter.
  if (!ConvertTexts<layout::kConnect>(texts.connect) ||
      !ConvertTexts<layout::kDisconnect>(texts.disconnect)) {
    return std::nullopt;
  }
  return texts;
}

void AppendMessage(const MessageTexts& texts, const records::Record& record, std::string& out) {
  if (record.kind == records::RecordKind::kConnect) {
    AppendPieces<layout::kConnect>(texts.connect, record, out);
  } else {
    AppendPieces<layout::kDisconnect>(texts.disconnect, record, out);
  }
}

void AppendCsvField(std::string_view text, std::string& out) {
  // A spreadsheet takes a cell that begins so for a formula (CSV injection):
  // such a field is quoted with a leading apostrophe, which the
  // spreadsheet shows as text. Tab and CR, which OWASP lists too, never
  // begin a field here (the sensor's name has no control characters).
  const bool formula =
      !text.empty() && std::string_view("=+-@").find(text[0]) != std::string_view::npos;
  if (!formula && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

namespace {

constexpr records::EscapeTable kCefEscapes =
    records::MakeEscapeTable({{'\\', "\\\\"}, {'=', "\\="}, {'\n', "\\n"}, {'\r', "\\r"}});

}  // namespace

void AppendCefExtensionValue(std::string_view text, std::string& out) {
  records::AppendEscaped(text, kCefEscapes, out);
}

OriginView MakeOriginView(const records::ScanOutput& scan, const records::EventOrigin& origin,
                          records::RecordKind kind) {
  OriginView view{scan.Text(origin.line), scan.Text(origin.sensor), scan.Text(origin.log_path),
                  origin.log_offset};
  if (records::IsScan(kind)) {
    const records::ScanFacts& facts = origin.scan;
    view.scan = {scan.Ports(facts.ports),
                 facts.port_count,
                 facts.kinds,
                 facts.probes,
                 facts.sources,
                 facts.ports_cut,
                 scan.Text(facts.first),
                 scan.Text(facts.last),
                 records::MakeEventTime(facts.last_time, records::SecondsAsIfUtc(facts.last_time) -
                                                             facts.last_utc_offset_s),
                 facts.last_time};
  }
  return view;
}

// The values escaped here serve records without an origin. An event that brings its own sensor has
// it escaped for each line instead.
EventFormatter::EventFormatter(Format format, MessageTexts texts, std::string_view sensor,
                               std::string_view log_path, std::int64_t resolve_after_s)
    : format_(format), texts_(std::move(texts)) {
  switch (format_) {
    case Format::kJsonLines:
      AppendJsonString(sensor, sensor_);
      AppendJsonString(log_path, log_path_json_);
      break;
    case Format::kCsv:
      AppendCsvField(sensor, sensor_);
      break;
    case Format::kCef:
      AppendCefExtensionValue(sensor, sensor_);
      break;
    case Format::kAlertmanager:
      alert_ = MakeAlertContext(sensor, log_path, resolve_after_s);
      break;
  }
}

// Tells whether text could be the start of a line that this format writes, even when it has been
// cut short. It checks the opening characters and says nothing about the rest of the line.
bool BeginsAsEventLine(Format format, std::string_view text) {
  auto begins = [text](std::string_view start) {
    // Text shorter than the opening fits if the opening begins with it, so {"@ti passes for JSON.
    // Empty text passes too in the JSON and CEF forms.
    return text.size() < start.size() ? start.starts_with(text) : text.starts_with(start);
  };
  switch (format) {
    case Format::kJsonLines:
      return begins("{\"@timestamp\":\"");
    case Format::kCef:
      // The opening stops before the version, so lines written by a different version still match.
      return begins("CEF:0|Varnholt|Varnholt|");
    case Format::kAlertmanager:
      return false;  // alerts are posted, never written to a file
    case Format::kCsv:
      break;
  }
  // 2026-12-21T02:16:39+08:00, with '0' for any digit and '+' for either sign.
  static constexpr std::string_view kTime = "0000-00-00T00:00:00+00:00,";
  // Only the shape is compared, so a month of 99 passes. A cut-off "2026-12" fits as far as it
  // goes, while the header row fails at its first letter.
  for (std::size_t i = 0; i < std::min(text.size(), kTime.size()); ++i) {
    char c = text[i];
    bool fits = kTime[i] == '0'   ? c >= '0' && c <= '9'
                : kTime[i] == '+' ? c == '+' || c == '-'
                                  : c == kTime[i];
    if (!fits) return false;
  }
  // Unlike the other two written forms, CSV refuses empty text.
  return !text.empty();
}

std::size_t EventFormatter::LongestLine() const {
  // The widest values each field can hold, in both kinds of record.
  records::Record record;
  // An IPv6 address with no zero group to shorten is the longest text.
  record.address.v6 = true;
  record.address.bytes.fill(0xff);
  record.port = 65535;
  record.time = {65535, 65535, 65535, 65535, 65535, 65535};
  record.offset = UINT64_MAX;
  records::EventTime time;
  time.text.fill('0');
  time.epoch_ms = 253402351199999;  // the latest: 9999-12-31T23:59:59.999-14:00
  // An event read from JSON lines: the longest line passes on as it is;
  // elsewhere the sensor's name is its own, of characters that its form
  // escapes to two.
  std::string line(records::kMaxJsonLine, ' ');
  std::string sensor(records::kMaxSensorName, format_ == Format::kCsv ? '"' : '\\');
  std::string path(records::kMaxLogPath, '"');
  OriginView origin{line, sensor, path, UINT64_MAX};
  std::size_t longest = 0;
  // The widest offset of all, and the widest that CEF still writes.
  for (std::uint64_t offset : {std::uint64_t{UINT64_MAX}, std::uint64_t{INT64_MAX}}) {
    record.offset = offset;
    origin.log_offset = offset;
    for (records::RecordKind kind :
         {records::RecordKind::kConnect, records::RecordKind::kDisconnect}) {
      record.kind = kind;
      const std::array<const OriginView*, 2> origins = {nullptr, &origin};
      for (const OriginView* o : origins) {
        std::string text;
        Append(record, time, o, text);
        longest = std::max(longest, text.size());
      }
    }
  }
  // A scan's ports as ranges take no more bytes than in the line it was
  // read from: as many five-digit ports, none next to another, as the
  // longest line could list, with every kind and the widest numbers.
  std::vector<records::PortRange> ports;
  for (std::size_t i = 0; i < records::kMaxJsonLine / 6 + 1; ++i) {
    const auto port = static_cast<std::uint16_t>(10000 + 2 * i);
    ports.push_back({port, port});
  }
  origin.scan = {ports,
                 static_cast<std::uint32_t>(ports.size()),
                 records::kAllScanKinds,
                 UINT64_MAX,
                 UINT64_MAX,
                 true,
                 time.Text(),
                 time.Text(),
                 time,
                 {}};
  for (records::RecordKind kind : {records::RecordKind::kScan, records::RecordKind::kScanOverflow,
                                   records::RecordKind::kScanNoise}) {
    record.kind = kind;
    std::string text;
    Append(record, time, &origin, text);
    longest = std::max(longest, text.size());
  }
  return longest;
}

std::string_view EventFormatter::Header() const {
  if (format_ != Format::kCsv) return {};
  // Only a scan's row fills the last five fields; connect and disconnect
  // rows leave them empty.
  return "timestamp,action,source_ip,destination_port,sensor,offset,ports,kinds,probes,last,"
         "sources";
}

void EventFormatter::Append(const records::Record& record, const records::EventTime& time,
                            const OriginView* origin, std::string& out) const {
  if (records::IsScan(record.kind) && origin == nullptr) return;
  switch (format_) {
    case Format::kJsonLines:
      // Its own fields, and nothing added: the line as it was read.
      if (origin != nullptr) {
        out.append(origin->line);
      } else {
        AppendJson(record, time, out);
      }
      break;
    case Format::kCsv:
      AppendCsv(record, time, origin, out);
      break;
    case Format::kCef:
      AppendCef(record, time, origin, out);
      break;
    case Format::kAlertmanager:
      AppendAlert(alert_, texts_, record, time, origin, out);
      break;
  }
}

void EventFormatter::AppendJson(const records::Record& record, const records::EventTime& time,
                                std::string& out) const {
  const bool connect = record.kind == records::RecordKind::kConnect;
  out.append("{\"@timestamp\":\"");
  out.append(time.Text());
  out.append(
      connect
          ? "\",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
            "\"type\":[\"connection\",\"start\"],\"action\":\"connect\""
          : "\",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
            "\"type\":[\"connection\",\"end\"],\"action\":\"disconnect\"");
  out.append(",\"dataset\":\"varnholt.connection\"},\"source\":{\"ip\":\"");
  AppendAddress(record, out);
  out.append("\"}");
  if (connect) {
    out.append(",\"destination\":{\"port\":");
    AppendDecimal(record.port, out);
    out.push_back('}');
  }
  out.append(",\"observer\":{\"hostname\":");
  out.append(sensor_);
  out.append(",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"" VARNHOLT_VERSION
             "\"},\"log\":{\"file\":{\"path\":");
  out.append(log_path_json_);
  out.append("},\"offset\":");
  AppendDecimal(record.offset, out);
  // The texts hold no character that JSON escapes, nor do the numbers.
  out.append("},\"message\":\"");
  AppendMessage(texts_, record, out);
  out.append("\"}");
}

void EventFormatter::AppendCsv(const records::Record& record, const records::EventTime& time,
                               const OriginView* origin, std::string& out) const {
  out.append(time.Text());
  out.push_back(',');
  out.append(Action(record));
  out.push_back(',');
  if (records::HasSource(record.kind)) AppendAddress(record, out);
  out.push_back(',');
  if (records::IsScan(record.kind)) {
    const ScanView& scan = origin->scan;
    // An ICMP-only scan probed no port.
    if (!scan.ports.empty()) AppendDecimal(record.port, out);
    out.push_back(',');
    AppendCsvField(origin->sensor, out);
    // No offset: a scan is no record of a LOG on its sensor.
    out.append(",,");
    std::string list;
    AppendPortRanges(scan.ports, list);
    AppendCsvField(list, out);
    out.push_back(',');
    list.clear();
    AppendKindList(scan.kinds, list);
    AppendCsvField(list, out);
    out.push_back(',');
    AppendDecimal(scan.probes, out);
    out.push_back(',');
    out.append(scan.last_time.Text());
    out.push_back(',');
    AppendDecimal(scan.sources, out);
    return;
  }
  if (record.kind == records::RecordKind::kConnect) AppendDecimal(record.port, out);
  out.push_back(',');
  if (origin != nullptr) {
    AppendCsvField(origin->sensor, out);
  } else {
    out.append(sensor_);
  }
  out.push_back(',');
  AppendDecimal(origin != nullptr ? origin->log_offset : record.offset, out);
  // The scan columns, empty: every row has the header's fields (RFC 4180).
  out.append(",,,,,");
}

void EventFormatter::AppendCef(const records::Record& record, const records::EventTime& time,
                               const OriginView* origin, std::string& out) const {
  if (records::IsScan(record.kind)) {
    AppendScanCef(record, time, *origin, out);
    return;
  }
  if (record.kind == records::RecordKind::kConnect) {
    out.append("CEF:0|Varnholt|Varnholt|" VARNHOLT_VERSION
               "|connect|Connection to a decoy port|5|");
  } else {
    out.append("CEF:0|Varnholt|Varnholt|" VARNHOLT_VERSION "|disconnect|Visitor disconnected|3|");
  }
  const std::size_t extensions_at = out.size();
  AppendCefTime(" rt=", time.epoch_ms, out);
  out.append(" src=");
  AppendAddress(record, out);
  if (record.kind == records::RecordKind::kConnect) {
    out.append(" dpt=");
    AppendDecimal(record.port, out);
  }
  out.append(" dvchost=");
  if (origin != nullptr) {
    AppendCefExtensionValue(origin->sensor, out);
  } else {
    out.append(sensor_);
  }
  const std::uint64_t offset = origin != nullptr ? origin->log_offset : record.offset;
  if (offset <= kCefLongMax) {
    out.append(" cn1=");
    AppendDecimal(offset, out);
    out.append(" cn1Label=log.offset");
  }
  EndCefExtensions(extensions_at, out);
}

}  // namespace varnholt::exporter

namespace varnholt::exporter {

void EventFormatter::AppendScanCef(const records::Record& record, const records::EventTime& time,
                                   const OriginView& origin, std::string& out) const {
  const ScanView& scan = origin.scan;
  switch (record.kind) {
    case records::RecordKind::kScanOverflow:
      out.append("CEF:0|Varnholt|Varnholt|" VARNHOLT_VERSION
                 "|scan-overflow|Scan probes of many sources merged|3|");
      break;
    case records::RecordKind::kScanNoise:
      out.append("CEF:0|Varnholt|Varnholt|" VARNHOLT_VERSION
                 "|scan-noise|Background probes below the scan threshold|1|");
      break;
    default:
      out.append("CEF:0|Varnholt|Varnholt|" VARNHOLT_VERSION
                 "|scan|Port scan from an unverified source|4|");
  }
  const std::size_t extensions_at = out.size();
  AppendCefTime(" rt=", time.epoch_ms, out);
  if (records::HasSource(record.kind)) {
    // CEF's src is an IPv4 address; an IPv6 source goes in the custom
    // IPv6 field that CEF labels for it.
    if (record.address.v6) {
      out.append(" c6a2=");
      AppendAddress(record, out);
      out.append(" c6a2Label=Source IPv6 Address");
    } else {
      out.append(" src=");
      AppendAddress(record, out);
    }
  }
  if (!scan.ports.empty()) {
    out.append(" dpt=");
    AppendDecimal(record.port, out);
  }
  out.append(" dvchost=");
  AppendCefExtensionValue(origin.sensor, out);
  AppendCefCount(" cnt=", scan.probes, kCefIntegerMax, out);
  AppendCefTime(" start=", time.epoch_ms, out);
  AppendCefTime(" end=", scan.last_time.epoch_ms, out);
  // Ranges, kinds and numbers hold nothing that CEF escapes.
  out.append(" cs1=");
  AppendPortRanges(scan.ports, out);
  out.append(" cs1Label=ports cs2=");
  AppendKindList(scan.kinds, out);
  out.append(" cs2Label=kinds");
  AppendCefCount(" cn2=", scan.sources, kCefLongMax, out);
  out.append(" cn2Label=sources");
  EndCefExtensions(extensions_at, out);
}

}  // namespace varnholt::exporter
