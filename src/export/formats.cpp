/*
 * Turns a connect or disconnect record into text in the chosen form, appending to the caller's
 * string. LoadMessageTexts has to succeed first, since its converted texts move into the
 * EventFormatter. The constructor escapes the sensor once in the way its format needs, and Append
 * then hands each record to that format's writer, which puts the escaped pieces between the
 * record's own fields. The JSON, CSV and CEF writers add no line end, so the caller has to
 * separate the records.
 */
#include "export/formats.h"

#include <charconv>

#include "notify/record_layout.h"
#include "platform/text_encoding.h"

namespace varnholt::exporter {

namespace {

namespace layout = record_layout;

// Numbers are appended for every field of every record: digits written
// backwards into a small buffer and appended at once.
void AppendNumber(std::uint64_t value, std::string& out) {
  // 20 bytes are enough for the largest value, 18446744073709551615.
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  // The body runs before the test, so that zero still gives one digit, "0".
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

void AppendSigned(std::int64_t value, std::string& out) {
  // The lowest value takes 20 characters with its minus sign, so to_chars has room for whatever it
  // is given and its error code needs no check. It writes no closing null; result.ptr marks the
  // end.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

std::string_view Action(const Record& record) {
  return record.kind == RecordKind::kConnect ? "connect" : "disconnect";
}

// Without the line ends around a connect record.
std::string_view WithoutLineEnds(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// Numbers go out without leading zeros: month 3 is "3", not "03".
void AppendDateAndTime(const MessageTexts& texts, const LocalTimestamp& t, std::string& out) {
  out.append(texts.date_label);
  AppendNumber(t.year, out);
  out.push_back(layout::kDateSeparator);
  AppendNumber(t.month, out);
  out.push_back(layout::kDateSeparator);
  AppendNumber(t.day, out);
  out.append(texts.time_label);
  AppendNumber(t.hour, out);
  out.push_back(layout::kTimeSeparator);
  AppendNumber(t.minute, out);
  out.push_back(layout::kTimeSeparator);
  AppendNumber(t.second, out);
}

}  // namespace

// The match is exact and case-sensitive. Format::kAlertmanager has no name here, so a caller has
// to choose it some other way.
std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "jsonl") return Format::kJsonLines;
  if (name == "csv") return Format::kCsv;
  if (name == "cef") return Format::kCef;
  return std::nullopt;
}

std::optional<MessageTexts> LoadMessageTexts() {
  MessageTexts texts;
  struct Piece {
    std::string_view gbk;
    std::string* utf8;
  };
  // Each row pairs a GBK text with the member that receives it. The connect head loses its outer
  // line ends because AppendJson writes the message without escaping, and a raw line end would
  // break the JSON string.
  const Piece pieces[] = {
      {WithoutLineEnds(layout::kConnectHead), &texts.connect_head},
      {layout::kPortLabel, &texts.port_label},
      {layout::kDisconnectHead, &texts.disconnect_head},
      {layout::kGoneLabel, &texts.gone_label},
      {layout::kDateLabel, &texts.date_label},
      {layout::kTimeLabel, &texts.time_label},
  };
  for (const Piece& piece : pieces) {
    std::optional<std::string> utf8 = platform::GbkToUtf8(piece.gbk);
    // One text that cannot be converted gives up the whole set, so a caller never gets messages
    // with a part missing.
    if (!utf8) return std::nullopt;
    *piece.utf8 = std::move(*utf8);
  }
  return texts;
}

void AppendAddress(const Record& record, std::string& out) {
  // Four parts of up to three digits and three separators take at most 15 bytes.
  char text[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < record.address.size(); ++i) {
    if (i > 0) text[n++] = layout::kAddressSeparator;
    unsigned v = record.address[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    // The test is on the whole value, so an inner zero is kept: 105 gives 1, then 105 / 10 % 10 =
    // 0, then 5. A part of 7 skips both tests and gives "7".
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  out.append(text, n);
}

// A kind other than connect gets the disconnect wording, which has no port.
void AppendMessage(const MessageTexts& texts, const Record& record, std::string& out) {
  if (record.kind == RecordKind::kConnect) {
    out.append(texts.connect_head);
    AppendAddress(record, out);
    out.append(texts.port_label);
    AppendNumber(record.port, out);
  } else {
    out.append(texts.disconnect_head);
    AppendAddress(record, out);
    out.append(texts.gone_label);
  }
  AppendDateAndTime(texts, record.time, out);
}

void AppendJsonString(std::string_view utf8, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : utf8) {
    // Plain char may be signed, which would make the bytes of a non-ASCII character negative. The
    // unsigned copy keeps them above the control range and makes the shift below give a proper
    // index.
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendCsvField(std::string_view text, std::string& out) {
  // A field without a comma, quote or line end needs no quoting and is copied as it is.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    // A quote inside a quoted field is written twice: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The pipe ends a header field, so it is escaped, and so is the backslash that does the escaping.
// An equals sign has no meaning in the header and passes unchanged.
void AppendCefHeaderField(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '|' || c == '\\') out.push_back('\\');
    if (c == '\r' || c == '\n') c = ' ';  // a header field holds no line end
    out.push_back(c);
  }
}

// The equals sign divides a key from its value here, so it is escaped; the pipe is not, since the
// header has already ended. Line ends become two visible characters, which keeps the event on one
// line.
void AppendCefExtensionValue(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '=': out.append("\\="); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
}

// What sensor_ holds depends on the format: a JSON string with its quotes, a finished CSV field or
// an escaped CEF value. The log path is kept for JSON and alerts, as CSV and CEF lines do not
// carry it.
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

std::string_view EventFormatter::Header() const {
  // An empty view tells the caller that the format has no header line.
  if (format_ != Format::kCsv) return {};
  return "timestamp,action,source_ip,destination_port,sensor,offset";
}

void EventFormatter::Append(const Record& record, const EventTime& time, std::string& out) const {
  switch (format_) {
    case Format::kJsonLines: AppendJson(record, time, out); break;
    case Format::kCsv: AppendCsv(record, time, out); break;
    case Format::kCef: AppendCef(record, time, out); break;
    case Format::kAlertmanager: AppendAlert(alert_, texts_, record, time, out); break;
  }
}

void EventFormatter::AppendJson(const Record& record, const EventTime& time,
                                std::string& out) const {
  const bool connect = record.kind == RecordKind::kConnect;
  out.append("{\"@timestamp\":\"");
  out.append(time.Text());
  out.append(connect ? "\",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
                       "\"type\":[\"connection\",\"start\"],\"action\":\"connect\""
                     : "\",\"event\":{\"kind\":\"event\",\"category\":[\"network\",\"intrusion_detection\"],"
                       "\"type\":[\"connection\",\"end\"],\"action\":\"disconnect\"");
  out.append(",\"dataset\":\"varnholt.connection\"},\"source\":{\"ip\":\"");
  AppendAddress(record, out);
  out.append("\"}");
  // A disconnect leaves out the whole destination object rather than giving a port of 0.
  if (connect) {
    out.append(",\"destination\":{\"port\":");
    AppendNumber(record.port, out);
    out.push_back('}');
  }
  out.append(",\"observer\":{\"hostname\":");
  // sensor_ brings its own quotes, as log_path_json_ does below, so the literals around them have
  // none.
  out.append(sensor_);
  out.append(",\"type\":\"honeypot\",\"product\":\"Varnholt\",\"version\":\"1.0\"},\"log\":{\"file\":{\"path\":");
  out.append(log_path_json_);
  out.append("},\"offset\":");
  AppendNumber(record.offset, out);
  // The texts hold no character that JSON escapes, nor do the numbers.
  out.append("},\"message\":\"");
  AppendMessage(texts_, record, out);
  out.append("\"}");
}

void EventFormatter::AppendCsv(const Record& record, const EventTime& time,
                               std::string& out) const {
  out.append(time.Text());
  out.push_back(',');
  out.append(Action(record));
  out.push_back(',');
  AppendAddress(record, out);
  out.push_back(',');
  // A disconnect leaves the port empty but keeps the comma after it, so each row has the header's
  // six columns.
  if (record.kind == RecordKind::kConnect) AppendNumber(record.port, out);
  out.push_back(',');
  out.append(sensor_);
  out.push_back(',');
  AppendNumber(record.offset, out);
}

void EventFormatter::AppendCef(const Record& record, const EventTime& time,
                               std::string& out) const {
  if (record.kind == RecordKind::kConnect) {
    out.append("CEF:0|Varnholt|Varnholt|1.0|connect|Connection to a decoy port|5|rt=");
  } else {
    out.append("CEF:0|Varnholt|Varnholt|1.0|disconnect|Visitor disconnected|3|rt=");
  }
  // CEF takes the time as milliseconds since 1970; the value is signed, so an earlier time gets a
  // minus sign.
  AppendSigned(time.epoch_ms, out);
  out.append(" src=");
  AppendAddress(record, out);
  if (record.kind == RecordKind::kConnect) {
    out.append(" dpt=");
    AppendNumber(record.port, out);
  }
  out.append(" dvchost=");
  out.append(sensor_);
  out.append(" cn1=");
  // cn1 is one of CEF's free number fields, and the cn1Label after it tells a reader what the
  // number means.
  AppendNumber(record.offset, out);
  out.append(" cn1Label=log.offset");
}

}  // namespace varnholt::exporter
