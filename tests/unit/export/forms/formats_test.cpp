/*
 * Compares the text that EventFormatter writes in its four forms, JSON Lines, CSV, CEF and
 * Alertmanager, with literal expected output. Connection records are built by hand and formatted
 * through Line, as a sensor does with its own log. Scans and forwarded events begin as a JSON
 * line, which is parsed into a record and an OriginView, and both go to Append, as at a collector.
 * That view decides whose sensor name, path and offset appear. Tests for event times and for
 * command line text cover the values that the forms are built from.
 */
#include "export/forms/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "records/event_time.h"
#include "records/json_event_reader.h"
#include "records/records.h"
#include "scan_lines.h"

namespace varnholt::exporter {
namespace {

// The offset is larger than 32 bits can hold (4294967295), so a form that narrowed it anywhere
// would print another number.
records::Record ConnectRecord() {
  records::Record r;
  r.kind = records::RecordKind::kConnect;
  r.address = {192, 0, 2, 5};
  r.port = 23;
  r.time = {2026, 12, 21, 2, 16, 39};
  r.offset = 123456789012u;
  return r;
}

// Port 0 means that there is none: the tests below expect the forms to leave the port out, not to
// print 0.
records::Record DisconnectRecord() {
  records::Record r = ConnectRecord();
  r.kind = records::RecordKind::kDisconnect;
  r.port = 0;
  return r;
}

// 2026-12-21T02:16:39+08:00.
records::EventTime TimeAt8() {
  // The offset comes out of the two values: the clock read as UTC is 1797819399, and 1797819399 -
  // 1797790599 = 28800 s, eight hours.
  return records::MakeEventTime({2026, 12, 21, 2, 16, 39}, 1797790599);
}

// Append is called without an origin, so sensor and path come from the formatter. The time is
// fixed at TimeAt8, whatever the record's own time says.
std::string Line(Format format, const records::Record& record, std::string_view sensor = "sensor-1",
                 std::string_view path = "log.log") {
  EventFormatter formatter(format, *LoadMessageTexts(), sensor, path);
  std::string out;
  formatter.Append(record, TimeAt8(), out);
  return out;
}

TEST(EventTime, CarriesTheOffsetInForce) {
  struct Case {
    platform::LocalTimestamp local;
    std::int64_t epoch;
    const char* text;
  };
  // Four rows are one instant on different clocks, so only the local side can account for the
  // differing offsets. For +05:45 the clock read as UTC is 1797811299, which is 20700 s ahead, and
  // 20700 = 5 * 3600 + 45 * 60. The last row has epoch 0, which is a valid time and not a missing
  // one.
  const Case cases[] = {
      {{2026, 12, 21, 2, 16, 39}, 1797790599, "2026-12-21T02:16:39+08:00"},
      {{2026, 12, 20, 13, 16, 39}, 1797790599, "2026-12-20T13:16:39-05:00"},
      {{2026, 12, 20, 18, 16, 39}, 1797790599, "2026-12-20T18:16:39+00:00"},
      {{2026, 12, 21, 0, 1, 39}, 1797790599, "2026-12-21T00:01:39+05:45"},
      {{1970, 1, 1, 0, 0, 0}, 0, "1970-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    records::EventTime t = records::MakeEventTime(c.local, c.epoch);
    EXPECT_EQ(t.Text(), c.text);
    EXPECT_EQ(t.epoch_ms, c.epoch * 1000);
  }
  // The day after 29 February 2000 checks the leap day of a year divisible by 400, and the last
  // second of 9999 needs more than 32 bits.
  EXPECT_EQ(records::SecondsAsIfUtc({2000, 3, 1, 0, 0, 0}), 951868800);
  EXPECT_EQ(records::SecondsAsIfUtc({9999, 12, 31, 23, 59, 59}), 253402300799);
}

TEST(JsonLines, CarryTheEcsFieldsOfEachKind) {
  for (const records::Record& record : {ConnectRecord(), DisconnectRecord()}) {
    const bool connect = record.kind == records::RecordKind::kConnect;
    SCOPED_TRACE(connect ? "connect" : "disconnect");
    std::string line = Line(Format::kJsonLines, record);
    // A raw newline would split one record into two for a reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["@timestamp"], "2026-12-21T02:16:39+08:00");
    EXPECT_EQ(j["event"]["kind"], "event");
    EXPECT_EQ(j["event"]["category"], nlohmann::json({"network", "intrusion_detection"}));
    EXPECT_EQ(j["event"]["type"], nlohmann::json({"connection", connect ? "start" : "end"}));
    EXPECT_EQ(j["event"]["action"], connect ? "connect" : "disconnect");
    EXPECT_EQ(j["event"]["dataset"], "varnholt.connection");
    EXPECT_EQ(j["source"]["ip"], "192.0.2.5");
    // The destination object is missing as a whole for a disconnect, not present with an empty or
    // zero port.
    EXPECT_EQ(j.contains("destination"), connect);
    if (connect) {
      EXPECT_EQ(j["destination"]["port"], 23);
    }
    EXPECT_EQ(j["observer"], nlohmann::json({{"hostname", "sensor-1"},
                                             {"type", "honeypot"},
                                             {"product", "Varnholt"},
                                             {"version", "1.0"}}));
    EXPECT_EQ(j["log"]["file"]["path"], "log.log");
    EXPECT_EQ(j["log"]["offset"], 123456789012u);
  }
}

TEST(JsonLines, MessageIsTheRecordTextInUtf8) {
  // Built from the parsed fields, it must still read as the record's own
  // bytes, converted by the system, without the line ends around it.
  records::ConnectionInfo info{{192, 0, 2, 5}, 23};
  platform::LocalTimestamp t{2026, 12, 21, 2, 16, 39};
  std::string connect_text = records::FormatConnectRecord(info, t);
  // Two bytes go at either end. The second argument of substr is a length, so it is the size less
  // 4, not less 2.
  connect_text = connect_text.substr(2, connect_text.size() - 4);
  const std::pair<records::Record, std::string> cases[] = {
      {ConnectRecord(), connect_text},
      {DisconnectRecord(), records::FormatDisconnectRecord(info, t)},
  };
  for (const auto& [record, gbk] : cases) {
    nlohmann::json j = nlohmann::json::parse(Line(Format::kJsonLines, record));
    // The record text is in GBK, so it is converted first; the message in the JSON has to be
    // UTF-8.
    EXPECT_EQ(j["message"], *platform::GbkToUtf8(gbk));
  }
  // Spelled out once, so that a mistake shared by both sides of the comparison above would still
  // show. The hour has no leading zero here, unlike in the timestamp field.
  EXPECT_EQ(nlohmann::json::parse(Line(Format::kJsonLines, DisconnectRecord()))["message"],
            "目标:192.0.2.5 已经断开连接 日期 2026-12-21 时间 2:16:39");
}

TEST(JsonLines, EscapeTheSensorAndThePath) {
  // The string with a NUL is given its length of 5, since it would otherwise end after "nul".
  const std::string odd[] = {"a\"b",         "back\\slash", "line\nend\r", std::string("nul\0x", 5),
                             "tab\tand\x1f", "ümlaut 名"};
  for (const std::string& text : odd) {
    std::string line = Line(Format::kJsonLines, ConnectRecord(), text, text);
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["observer"]["hostname"], text);
    EXPECT_EQ(j["log"]["file"]["path"], text);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(Csv, RowsFollowTheHeaderAndQuoteOnlyWhatNeedsIt) {
  EventFormatter formatter(Format::kCsv, *LoadMessageTexts(), "s", "log.log");
  // The header names eleven columns. Connection rows fill the first six and stop there, while scan
  // rows go on to the last.
  EXPECT_EQ(formatter.Header(),
            "timestamp,action,source_ip,destination_port,sensor,offset,ports,kinds,probes,last,"
            "sources");
  EXPECT_EQ(Line(Format::kCsv, ConnectRecord()),
            "2026-12-21T02:16:39+08:00,connect,192.0.2.5,23,sensor-1,123456789012");
  // The missing port leaves an empty field between two commas, so the columns after it keep their
  // places.
  EXPECT_EQ(Line(Format::kCsv, DisconnectRecord()),
            "2026-12-21T02:16:39+08:00,disconnect,192.0.2.5,,sensor-1,123456789012");
  // A field with a comma, a quote or a line break is put in quotes and its own quotes are doubled.
  // The line break stays as it is, so one CSV row may span several lines of text.
  EXPECT_EQ(Line(Format::kCsv, ConnectRecord(), "a,\"b\"\r\nc"),
            "2026-12-21T02:16:39+08:00,connect,192.0.2.5,23,\"a,\"\"b\"\"\r\nc\",123456789012");
}

TEST(Cef, LinesHaveTheirHeaderAndEscapedExtensions) {
  EXPECT_EQ(Line(Format::kCef, ConnectRecord()),
            "CEF:0|Varnholt|Varnholt|1.0|connect|Connection to a decoy port|5|rt=1797790599000 "
            "src=192.0.2.5 dpt=23 dvchost=sensor-1 cn1=123456789012 cn1Label=log.offset");
  // In an extension value the equals sign, the backslash and the newline are escaped, but a pipe
  // is not, as it separates only the header fields. The dpt field is left out for a disconnect.
  EXPECT_EQ(Line(Format::kCef, DisconnectRecord(), "a=b\\c\nd|e"),
            "CEF:0|Varnholt|Varnholt|1.0|disconnect|Visitor disconnected|3|rt=1797790599000 "
            "src=192.0.2.5 dvchost=a\\=b\\\\c\\nd|e cn1=123456789012 cn1Label=log.offset");
}

TEST(ForwardedEvent, EveryFormIsWhatItsOwnSensorWouldWrite) {
  // A sensor's line, read at a collector whose exporter has a sensor name
  // and LOG of its own: each form must come out as the sensor's own
  // exporter writes it, and the alert must be the one it posts, so that
  // Alertmanager takes both as one.
  const std::string sensor = "dmz-1 \"north\"=\\";
  const std::string path = "/var/lib/varnholt/log.log";
  for (const records::Record& r : {ConnectRecord(), DisconnectRecord()}) {
    const std::string line = Line(Format::kJsonLines, r, sensor, path);
    records::JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(records::ParseJsonEvent(line, e, why)) << why;
    // The offset 99 is the place in the collector's file. The line itself says 123456789012, so a
    // form that printed the record's own offset would not match.
    records::Record read{e.kind, e.address, e.port,
                         e.time, 99,        static_cast<std::uint32_t>(line.size())};
    const OriginView origin{line, e.sensor, e.log_path, e.log_offset};
    // The instant is found again by taking the line's UTC offset from its clock: 1797819399 -
    // 28800 = 1797790599. The collector's own time zone plays no part.
    const records::EventTime time =
        records::MakeEventTime(e.time, records::SecondsAsIfUtc(e.time) - e.utc_offset_s);
    EXPECT_EQ(time.Text(), TimeAt8().Text());
    for (Format format : {Format::kJsonLines, Format::kCsv, Format::kCef, Format::kAlertmanager}) {
      EventFormatter own(format, *LoadMessageTexts(), sensor, path);
      // Name and path differ from the sensor's on purpose: if either of them got into the output,
      // the comparison below would fail.
      EventFormatter collector(format, *LoadMessageTexts(), "collector-1", "events.jsonl");
      std::string wanted, got;
      own.Append(r, TimeAt8(), wanted);
      collector.Append(read, time, &origin, got);
      EXPECT_EQ(got, wanted) << static_cast<int>(format);
      // LongestLine must be an upper bound for forwarded events too, although their sensor name
      // and path are not the ones this formatter was built with.
      EXPECT_LE(got.size(), collector.LongestLine());
    }
  }
}

// A line read as the exporter reads it, formatted as delivery does.
std::string ScanForm(Format format, const std::string& line) {
  records::JsonLineScanner scanner;
  std::span<char> space = scanner.Space();
  const std::string input = line + "\n";
  std::memcpy(space.data(), input.data(), input.size());
  records::ScanOutput out;
  scanner.Scan(input.size(), out);
  EXPECT_EQ(out.records.size(), 1u);
  // EXPECT does not end the function, so this return is needed before records[0] and origins[0]
  // are read.
  if (out.records.empty()) return {};
  const records::Record& r = out.records[0];
  const OriginView view = MakeOriginView(out, out.origins[0], r.kind);
  // The UTC offset comes from the scanned line, so the time is right for lines of other zones as
  // well.
  const records::EventTime time =
      records::MakeEventTime(r.time, records::SecondsAsIfUtc(r.time) - out.origins[0].utc_offset_s);
  EventFormatter formatter(format, *LoadMessageTexts(), "collector-1", "events.jsonl");
  std::string text;
  formatter.Append(r, time, &view, text);
  EXPECT_LE(text.size(), formatter.LongestLine());
  return text;
}

// A JSON line passes through unchanged, byte for byte. The other forms are rebuilt from its
// fields, and a scan has no log offset, so that CSV column stays empty. The overflow and noise
// rows stand for many sources, 700 and 1986, which is why their source column is empty and CEF has
// no src.
TEST(ScanRecord, EveryFormCarriesItsSourcePortsKindsAndProbes) {
  const struct {
    Format format;
    const std::string& line;
    std::string wanted;
  } cases[] = {
      {Format::kJsonLines, kScanLine, kScanLine},
      {Format::kJsonLines, kOverflowLine, kOverflowLine},
      {Format::kCsv, kScanLine,
       "2026-12-21T02:16:39+08:00,scan,192.0.2.2,20,s1,,\"20-22,80,443-444\",\"syn,fin\",18,"
       "2026-12-21T02:16:44+08:00,1"},
      {Format::kCsv, kOverflowLine,
       "2026-12-21T02:16:39+08:00,scan-overflow,,20,s1,,20-22,syn,9000,2026-12-21T02:16:44+08:00,"
       "700"},
      {Format::kCef, kScanLine,
       "CEF:0|Varnholt|Varnholt|1.0|scan|Port scan from an unverified source|4|rt=1797790599000 "
       "src=192.0.2.2 dpt=20 dvchost=s1 cnt=18 start=1797790599000 end=1797790604000 "
       "cs1=20-22,80,443-444 cs1Label=ports cs2=syn,fin cs2Label=kinds cn2=1 cn2Label=sources"},
      // An IPv6 source: in CSV as it is, in CEF in the field CEF keeps for it.
      {Format::kJsonLines, kScanLine6, kScanLine6},
      {Format::kCsv, kScanLine6,
       "2026-12-21T02:16:39+08:00,scan,2001:db8::2,20,s1,,\"20-22,80,443-444\",\"syn,udp\",18,"
       "2026-12-21T02:16:44+08:00,1"},
      {Format::kCef, kScanLine6,
       "CEF:0|Varnholt|Varnholt|1.0|scan|Port scan from an unverified source|4|rt=1797790599000 "
       "c6a2=2001:db8::2 c6a2Label=Source IPv6 Address dpt=20 dvchost=s1 cnt=18 "
       "start=1797790599000 end=1797790604000 cs1=20-22,80,443-444 cs1Label=ports cs2=syn,udp "
       "cs2Label=kinds cn2=1 cn2Label=sources"},
      // ICMP only: no port anywhere.
      {Format::kCsv, kIcmpLine,
       "2026-12-21T02:16:39+08:00,scan,192.0.2.3,,s1,,,\"icmp-echo,icmp-timestamp\",2,"
       "2026-12-21T02:16:40+08:00,1"},
      {Format::kCef, kIcmpLine,
       "CEF:0|Varnholt|Varnholt|1.0|scan|Port scan from an unverified source|4|rt=1797790599000 "
       "src=192.0.2.3 dvchost=s1 cnt=2 start=1797790599000 end=1797790600000 cs1= "
       "cs1Label=ports cs2=icmp-echo,icmp-timestamp cs2Label=kinds cn2=1 cn2Label=sources"},
      // Background noise: many sources, none named, no alert.
      {Format::kCsv, kNoiseLine,
       "2026-12-21T02:16:00+08:00,scan-noise,,22,s1,,\"22-23,445,3389\",\"syn,icmp-echo\",2100,"
       "2026-12-21T02:17:00+08:00,1986"},
      {Format::kCef, kNoiseLine,
       "CEF:0|Varnholt|Varnholt|1.0|scan-noise|Background probes below the scan threshold|1|"
       "rt=1797790560000 dpt=22 dvchost=s1 cnt=2100 start=1797790560000 end=1797790620000 "
       "cs1=22-23,445,3389 cs1Label=ports cs2=syn,icmp-echo cs2Label=kinds cn2=1986 "
       "cn2Label=sources"},
      {Format::kAlertmanager, kNoiseLine, ""},
      {Format::kCef, kOverflowLine,
       "CEF:0|Varnholt|Varnholt|1.0|scan-overflow|Scan probes of many sources merged|3|"
       "rt=1797790599000 dpt=20 dvchost=s1 cnt=9000 start=1797790599000 end=1797790604000 "
       "cs1=20-22 cs1Label=ports cs2=syn cs2Label=kinds cn2=700 cn2Label=sources"},
      // It names no source to alert on.
      {Format::kAlertmanager, kOverflowLine, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanForm(c.format, c.line), c.wanted) << static_cast<int>(c.format);
  }
  // A scan without its line (none from log.log) adds nothing anywhere.
  records::Record scan = ConnectRecord();
  // Line passes no origin, and a connect's port and address remain in the record. Even so nothing
  // may be written, since a scan's ports, kinds and probes come from its JSON line.
  scan.kind = records::RecordKind::kScan;
  for (Format format : {Format::kJsonLines, Format::kCsv, Format::kCef, Format::kAlertmanager}) {
    EXPECT_EQ(Line(format, scan), "") << static_cast<int>(format);
  }
}

TEST(CommandLineText, BecomesValidUtf8) {
  EXPECT_EQ(platform::CommandLineTextToUtf8("plain/名.log"), "plain/名.log");
  // Each byte that cannot be part of valid UTF-8 becomes one U+FFFD, three bytes in the result.
  // The \xc3 opens a sequence that never continues, so it is replaced too. The surrogate below is
  // bad in all three of its bytes and gives three replacements, not one.
  EXPECT_EQ(platform::CommandLineTextToUtf8("bad\xff\xc3"), "bad\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(platform::CommandLineTextToUtf8("\xed\xa0\x80"),  // a surrogate
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace varnholt::exporter
