// The JSON event reader: the exporter's own lines and a collector's
// re-serialised copies read back to the same fields; each field's faults,
// overlong values and broken JSON make the line junk with its reason; the
// scanner keeps a torn line until it is whole, skips an overlong one
// without keeping it, and the input's kind is told by its first bytes.
#include "records/json_event_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "export/forms/formats.h"
#include "platform/text_mode.h"
#include "records/event_time.h"
#include "records/records.h"
#include "scan_lines.h"

namespace varnholt::records {
namespace {

using exporter::EventFormatter;
using exporter::Format;
using exporter::kIcmpLine;
using exporter::kNoiseLine;
using exporter::kOverflowLine;
using exporter::kScanLine;
using exporter::kScanLine6;
using exporter::LoadMessageTexts;

// The shared sample event. Its time is the local wall clock, and its offset is the place in
// log.log that the event reports, which is a different number from the place of the JSON line in a
// scanned input.
Record ConnectRecord() {
  Record r;
  r.kind = RecordKind::kConnect;
  r.address = {192, 0, 2, 5};
  r.port = 23;
  r.time = {2026, 12, 21, 2, 16, 39};
  r.offset = 1234;
  return r;
}

// The exporter's own line for the record at 2026-12-21T02:16:39+08:00.
std::string OwnLine(const Record& record, std::string_view sensor = "sensor-1",
                    std::string_view path = "/var/lib/varnholt/log.log") {
  EventFormatter formatter(Format::kJsonLines, *LoadMessageTexts(), sensor, path);
  std::string out;
  // The wall clock and the instant are passed separately: 1797790599 is 2026-12-20T18:16:39Z,
  // eight hours behind the record's 02:16:39, and that difference is where the +08:00 comes from.
  formatter.Append(record, MakeEventTime(record.time, 1797790599), out);
  return out;
}

// Holds no line end, so tests add their own and count it in the lengths they expect. Cutting off
// its last byte removes the closing brace of the object.
const std::string kConnectLine = OwnLine(ConnectRecord());

// Changes the first match only, in a copy, so the shared lines stay intact. A text that is not
// found fails the test here and returns the line unchanged; otherwise an outdated search text
// would show up only as a puzzling parse result.
std::string Replaced(std::string line, std::string_view from, std::string_view to) {
  std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST(JsonEvent, ReadsTheExportersOwnLinesBack) {
  Record disconnect = ConnectRecord();
  disconnect.kind = RecordKind::kDisconnect;
  // A disconnect line has no destination.port, so the port must read back as 0. The zero offset
  // beside it checks that the lowest offset is a value like another and not taken for a missing
  // field.
  disconnect.port = 0;
  disconnect.offset = 0;
  for (const Record& r : {ConnectRecord(), disconnect}) {
    // The quotes and backslashes have to be escaped when written and unescaped when read, so this
    // covers both halves of the round trip.
    const std::string line = OwnLine(r, "dmz-1 \"north\"", "C:\\varnholt\\log.log");
    JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(ParseJsonEvent(line, e, why)) << why << "\n" << line;
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.address, r.address);
    EXPECT_EQ(e.port, r.port);
    // Compares the wall clocks as plain numbers, with no offset applied; the offset is checked on
    // its own as 8 * 3600 = 28800 seconds.
    EXPECT_EQ(SecondsAsIfUtc(e.time), SecondsAsIfUtc(r.time));
    EXPECT_EQ(e.utc_offset_s, 8 * 3600);
    EXPECT_EQ(e.log_offset, r.offset);
    EXPECT_EQ(e.sensor, "dmz-1 \"north\"");
    EXPECT_EQ(e.log_path, "C:\\varnholt\\log.log");
  }
}

TEST(JsonEvent, ReadsOtherSerialisationsOfTheSameEvent) {
  // As rsyslog's $!all-json writes it: blanks between the tokens, "\/".
  const std::string rsyslog =
      "{ \"@timestamp\": \"2026-12-21T02:16:39+08:00\", \"event\": { \"kind\": \"event\", "
      "\"category\": [ \"network\", \"intrusion_detection\" ], \"type\": [ \"connection\", "
      "\"start\" ], \"action\": \"connect\", \"dataset\": \"varnholt.connection\" }, \"source\": "
      "{ \"ip\": \"192.0.2.5\" }, \"destination\": { \"port\": 23 }, \"observer\": { "
      "\"hostname\": \"sensor-1\", \"type\": \"honeypot\", \"product\": \"Varnholt\", "
      "\"version\": \"1.0\" }, \"log\": { \"file\": { \"path\": \"\\/var\\/lib\\/varnholt\\/"
      "log.log\" }, \"offset\": 1234 }, \"message\": \"x\" }";
  // Another order, other escapes, members we do not know, Z for UTC.
  const std::string shuffled =
      "\t{\"log\":{\"offset\":1234,\"file\":{\"path\":\"/var/lib/varnholt/log.log\"}},"
      "\"extra\":[null,true,false,-1.5e+3,{\"a\":[]},{}],\"observer\":{\"hostname\":"
      "\"\\u0073ensor-\\u0031\"},\"destination\":{\"port\":23},\"source\":{\"ip\":\"192.0.2.5\"},"
      "\"event\":{\"action\":\"conn\\u0065ct\"},\"@timestamp\":\"2026-12-20t18:16:39z\"} \r";
  for (const std::string& line : {rsyslog, shuffled}) {
    JsonEvent e;
    std::string_view why;
    ASSERT_TRUE(ParseJsonEvent(line, e, why)) << why << "\n" << line;
    EXPECT_EQ(e.kind, RecordKind::kConnect);
    EXPECT_EQ(e.address, Ipv4Address({192, 0, 2, 5}));
    EXPECT_EQ(e.port, 23);
    EXPECT_EQ(e.sensor, "sensor-1");
    EXPECT_EQ(e.log_path, "/var/lib/varnholt/log.log");
    EXPECT_EQ(e.log_offset, 1234u);
    // The same instant either way.
    EXPECT_EQ(SecondsAsIfUtc(e.time) - e.utc_offset_s, 1797790599);
  }
}

TEST(JsonEvent, CleansTheHostnameAsTheSensorIsCleaned) {
  // One replacement stands for one character, not for one byte: the two bytes c2 85 are the single
  // control character U+0085 and become one U+FFFD. The surrogate pair d83d dc1d is joined into
  // U+1F41D and kept.
  const std::string kR = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string json;
    std::string sensor;
  } cases[] = {
      {"sen\\u0007sor", "sen" + kR + "sor"},
      {"a\\tb\\n", "a" + kR + "b" + kR},
      {"del\x7f c1\xc2\x85 \xe8\xbf\x99", "del" + kR + " c1" + kR + " \xe8\xbf\x99"},
      {"nul\\u0000", "nul" + kR},
      {"bee \\ud83d\\udc1d", "bee \xf0\x9f\x90\x9d"},
  };
  for (const auto& c : cases) {
    JsonEvent e;
    std::string_view why;
    // The text goes between the quotes as it is, so the json column holds JSON source with its
    // escapes, while the sensor column holds the decoded and cleaned bytes.
    std::string line = Replaced(kConnectLine, "\"sensor-1\"", "\"" + c.json + "\"");
    ASSERT_TRUE(ParseJsonEvent(line, e, why)) << why << "\n" << line;
    EXPECT_EQ(e.sensor, c.sensor) << c.json;
  }
}

TEST(JsonEvent, EachFieldsFaultsMakeTheLineJunkWithTheReason) {
  // Built from a record with port 0 so that the line has no destination of its own. The case that
  // inserts one is then refused for having a port at all, not for a member that appears twice.
  const std::string disconnect = [] {
    Record r = ConnectRecord();
    r.kind = RecordKind::kDisconnect;
    r.port = 0;
    return OwnLine(r);
  }();
  const std::string long_host(256, 'h');
  // One byte over the limit of 4096 for log.file.path.
  const std::string long_path(4097, 'p');
  // The field cases start from a line that parses and damage it in one place, so the reason can be
  // tied to that damage. Numbers are tested at their edges: port 65536 is one past the range, and
  // offset 18446744073709551616 is 2 to the 64th, one more than 64 bits hold, which must be
  // refused and not wrap round to 0.
  const struct {
    std::string line;
    // A fragment of the expected reason, long enough to tell the fault apart. The full wording may
    // say more around it.
    std::string_view why;
  } cases[] = {
      // @timestamp
      {Replaced(kConnectLine, "\"@timestamp\":\"2026-12-21T02:16:39+08:00\",", ""),
       "@timestamp is missing"},
      {Replaced(kConnectLine, "2026-12-21T", "2026-02-30T"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "2026-12-21T", "2026-12-21 "), "is not an RFC 3339"},
      {Replaced(kConnectLine, "T02:16:39+08:00", "T24:16:39+08:00"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "T02:16:39+08:00", "T02:16:60+08:00"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "+08:00\",\"event", "+0800\",\"event"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "+08:00\",\"event", "+24:00\",\"event"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "2026-12-21T", "1969-12-31T"), "is not an RFC 3339"},
      {Replaced(kConnectLine, "02:16:39+08:00", "02:16:39.5+08:00"), "has a fraction"},
      {Replaced(kConnectLine, "\"2026-12-21T02:16:39+08:00\"", "1797790599"), "not a string"},
      // event.action
      {Replaced(kConnectLine, "\"action\":\"connect\",", ""), "event.action is missing"},
      {Replaced(kConnectLine, "\"action\":\"connect\"", "\"action\":\"Connect\""),
       "none of connect, disconnect, scan, scan-overflow"},
      {Replaced(kConnectLine, "\"action\":\"connect\"", "\"action\":\"scan\""),
       "a scan event has no varnholt.scan"},
      {Replaced(kConnectLine, "\"event\":{", "\"event\":[{"), "event is not an object"},
      // source.ip
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2.05\""), "source.ip is not"},
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2.256\""),
       "source.ip is not"},
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2\""), "source.ip is not"},
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2.5 \""), "source.ip is not"},
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"2001:db8::1\""),
       "source.ip is not"},
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2.5.192.0.2.5.192.0.2.5\""),
       "source.ip is not"},
      {Replaced(kConnectLine, "\"source\":{\"ip\":\"192.0.2.5\"},", ""), "source.ip is missing"},
      // destination.port
      {Replaced(kConnectLine, "\"port\":23", "\"port\":0"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":65536"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":-23"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":23.0"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":2.3e1"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":99999999999999999999999"), "1 to 65535"},
      {Replaced(kConnectLine, "\"port\":23", "\"port\":\"23\""),
       "destination.port is not a number"},
      {Replaced(kConnectLine, "\"destination\":{\"port\":23},", ""), "has no destination.port"},
      {Replaced(disconnect, "\"observer\"", "\"destination\":{\"port\":23},\"observer\""),
       "a disconnect event has a destination.port"},
      // observer.hostname
      {Replaced(kConnectLine, "\"hostname\":\"sensor-1\",", ""), "observer.hostname is missing"},
      {Replaced(kConnectLine, "\"sensor-1\"", "\"\""), "observer.hostname is empty"},
      {Replaced(kConnectLine, "\"sensor-1\"", "\"" + long_host + "\""), "longer than 255 bytes"},
      {Replaced(kConnectLine, "\"sensor-1\"", "\"" + std::string(250, 'h') + "\\u0001\\u0001\""),
       "longer than 255 bytes once cleaned"},
      {Replaced(kConnectLine, "\"sensor-1\"", "[\"sensor-1\"]"), "hostname is not a string"},
      // log.file.path and log.offset
      {Replaced(kConnectLine, "{\"path\":\"/var/lib/varnholt/log.log\"}", "{}"),
       "log.file.path is missing"},
      {Replaced(kConnectLine, "/var/lib/varnholt/log.log", ""), "log.file.path is empty"},
      {Replaced(kConnectLine, "/var/lib/varnholt/log.log", long_path), "longer than 4096 bytes"},
      {Replaced(kConnectLine, "\"offset\":1234", "\"offset\":-1"), "log.offset is not a whole"},
      {Replaced(kConnectLine, "\"offset\":1234", "\"offset\":1.5"), "log.offset is not a whole"},
      {Replaced(kConnectLine, "\"offset\":1234", "\"offset\":18446744073709551616"),
       "log.offset is not a whole"},
      {Replaced(kConnectLine, ",\"offset\":1234", ""), "log.offset is missing"},
      {Replaced(kConnectLine, "\"message\":\"", "\"message\":\"" + std::string(250, 'm')),
       "message is longer than 256 bytes"},
      {Replaced(kConnectLine, "\"message\":", "\"message\":\"m\",\"message\":"),
       "message appears twice"},
      // A field twice, also under another spelling of its key.
      {Replaced(kConnectLine, "\"ip\":\"192.0.2.5\"", "\"ip\":\"192.0.2.5\",\"ip\":\"192.0.2.6\""),
       "source.ip appears twice"},
      {Replaced(kConnectLine, "\"message\"", "\"sour\\u0063e\":{},\"message\""),
       "source appears twice"},
      // The line as a whole.
      {"", "not a JSON object"},
      {"[" + kConnectLine + "]", "not a JSON object"},
      {kConnectLine + kConnectLine, "more than one JSON value"},
      {kConnectLine.substr(0, kConnectLine.size() - 1), "not valid JSON"},
      {Replaced(kConnectLine, "\"}", "\",}"), "not valid JSON"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":'event'"), "not valid JSON"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":nul"), "not valid JSON"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":01"), "not valid JSON"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"a\tb\""), "control character"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\xff\""), "not valid UTF-8"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\xc0\xaf\""), "not valid UTF-8"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\xed\xa0\x80\""),
       "not valid UTF-8"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\\ud800\""), "lone surrogate"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\\udc00\""), "lone surrogate"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\\x41\""), "invalid escape"},
      {Replaced(kConnectLine, "\"kind\":\"event\"", "\"kind\":\"\\u00g1\""), "invalid escape"},
      {Replaced(kConnectLine, "\"message\"",
                "\"deep\":" + std::string(32, '[') + std::string(32, ']') + ",\"message\""),
       "nested deeper than 32 levels"},
      {std::string(kMaxJsonLine + 1, ' '), "longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    JsonEvent e;
    std::string_view why;
    EXPECT_FALSE(ParseJsonEvent(c.line, e, why)) << c.line;
    // The reason is checked as well as the refusal, since a line refused for some other fault
    // would otherwise pass unnoticed.
    EXPECT_NE(why.find(c.why), std::string_view::npos)
        << "said: " << why << "\nwanted: " << c.why << "\n"
        << c.line.substr(0, 300);
  }
  // 31 levels below the object itself are still valid JSON.
  JsonEvent e;
  std::string_view why;
  // The outer object counts as the first level, so 31 arrays inside it reach exactly 32 and pass.
  // The table's case with 32 arrays reaches 33 and is refused.
  EXPECT_TRUE(ParseJsonEvent(
      Replaced(kConnectLine, "\"message\"",
               "\"deep\":" + std::string(31, '[') + std::string(31, ']') + ",\"message\""),
      e, why))
      << why;
}

// --- the scanner ------------------------------------------------------------

struct Scanned {
  // Gathers the results of all pieces, because ScanAll empties the ScanOutput after each one.
  std::vector<Record> records;
  // The text and port ranges in these refer to a ScanOutput that has been cleared since. Only
  // their plain numbers, such as log_offset, may be read here.
  std::vector<EventOrigin> origins;
  std::vector<std::string> lines;  // each origin's line
  std::vector<JunkStretch> junk;
  // What Finish returned: the number of bytes in a last line that is still incomplete, or 0 when
  // the input ends with a line end.
  std::uint64_t cut = 0;
  // The scanner's position after Finish. It stays before an incomplete last line.
  std::uint64_t position = 0;
};

// Scans bytes from offset 0 in pieces of at most piece bytes, then
// finishes.
Scanned ScanAll(InputScanner& scanner, const std::string& bytes,
                std::size_t piece = JsonLineScanner::kChunkSize) {
  ScanOutput out;
  Scanned all;
  // Moves the results of one round into all. The line texts have to be copied out through out.Text
  // before out.Clear, as the origins hold only references into out.
  auto take = [&] {
    all.records.insert(all.records.end(), out.records.begin(), out.records.end());
    for (const EventOrigin& origin : out.origins) {
      all.origins.push_back(origin);
      all.lines.emplace_back(out.Text(origin.line));
    }
    all.junk.insert(all.junk.end(), out.junk.begin(), out.junk.end());
    out.Clear();
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Asked for anew in each round, because the room on offer depends on what the last Scan used
    // up or kept.
    std::span<char> space = scanner.Space();
    EXPECT_FALSE(space.empty());
    // A piece larger than the free room is split further, so piece is an upper bound and not an
    // exact size.
    std::size_t n = std::min({piece, space.size(), bytes.size() - at});
    std::memcpy(space.data(), bytes.data() + at, n);
    at += n;
    scanner.Scan(n, out);
    // No byte may get lost between rounds: what has been handed in is either before the position
    // or held for later. With pieces of 7, the first round must add up to 7 although no line is
    // complete yet.
    EXPECT_EQ(scanner.Position() + scanner.Held(), at);
    take();
  }
  // Finish may still add to out, so take runs once more after it; the position is read after
  // Finish too.
  all.cut = scanner.Finish(out);
  all.position = scanner.Position();
  take();
  return all;
}

TEST(JsonEvent, ReadsTheScanWatchersRecords) {
  JsonEvent e;
  std::string_view why;
  ASSERT_TRUE(ParseJsonEvent(kScanLine, e, why)) << why;
  EXPECT_EQ(e.kind, RecordKind::kScan);
  EXPECT_EQ(e.address, Ipv4Address({192, 0, 2, 2}));
  EXPECT_EQ(e.port, 20);
  EXPECT_EQ(e.ports, (std::vector<PortRange>{{20, 22}, {80, 80}, {443, 444}}));
  EXPECT_EQ(e.port_count, 6u);
  EXPECT_EQ(e.kinds, 0b11);  // syn, fin
  EXPECT_EQ(e.probes, 18u);
  EXPECT_EQ(e.sources, 1u);
  EXPECT_FALSE(e.ports_cut);
  EXPECT_EQ(e.first, "2026-12-21T02:16:39+08:00");
  EXPECT_EQ(SecondsAsIfUtc(e.last_time) - SecondsAsIfUtc(e.time), 5);
  EXPECT_EQ(e.sensor, "s1");
  EXPECT_TRUE(e.log_path.empty());

  ASSERT_TRUE(ParseJsonEvent(kOverflowLine, e, why)) << why;
  EXPECT_EQ(e.kind, RecordKind::kScanOverflow);
  EXPECT_EQ(e.address, IpAddress{});
  EXPECT_EQ(e.sources, 700u);
  EXPECT_TRUE(e.ports_cut);

  // A collector's copy: other order, blanks, escapes; and port 0, which
  // a probe may name too.
  const std::string copy =
      "{ \"message\": \"x\", \"varnholt\": { \"watcher\": {}, \"scan\": { \"verified\": false, "
      "\"sources\": 1, \"last\": \"2026-12-21T02:16:39Z\", \"first\": \"2026-12-21T02:16:39Z\", "
      "\"probes\": 1, \"kind\": [ \"o\\u0073\" ], \"ports\": [ 0 ] } }, \"observer\": { "
      "\"hostname\": \"s1\" }, \"destination\": { \"port\": 0 }, \"source\": { \"ip\": "
      "\"198.51.100.7\" }, \"event\": { \"action\": \"scan\" }, \"@timestamp\": "
      "\"2026-12-21T02:16:39Z\" }";
  ASSERT_TRUE(ParseJsonEvent(copy, e, why)) << why;
  EXPECT_EQ(e.ports, (std::vector<PortRange>{{0, 0}}));
  EXPECT_EQ(e.kinds, 1u << 6);  // os
}

TEST(JsonEvent, EachScanFieldsFaultsMakeTheLineJunkWithTheReason) {
  const struct {
    std::string line;
    std::string_view why;
  } cases[] = {
      {Replaced(kScanLine, ",\"varnholt\":{\"scan\":", ",\"varnholt\":{\"other\":"),
       "a scan event has no varnholt.scan"},
      {Replaced(kScanLine, "\"varnholt\":{\"scan\":{", "\"varnholt\":{\"scan\":[{"),
       "varnholt.scan is not an object"},
      // ports
      {Replaced(kScanLine, "\"ports\":[20,21,22,80,443,444],", ""),
       "varnholt.scan.ports is missing"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[]"), "varnholt.scan.ports is empty"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "{}"),
       "varnholt.scan.ports is neither a string of port ranges nor an array"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,22,21]"), "not in ascending order"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,21,21]"), "not in ascending order"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,21,65536]"), "no port from 0 to 65535"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,21,-22]"), "no port from 0 to 65535"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,21,22.5]"), "no port from 0 to 65535"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,\"21\"]"), "something other than a port"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,[21]]"), "something other than a port"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20,21,]"), "something other than a port"},
      {Replaced(kScanLine, "[20,21,22,80,443,444]", "[20 21]"), "not valid JSON"},
      {Replaced(kScanLine, "\"destination\":{\"port\":20},", ""),
       "a scan event has no destination.port"},
      {Replaced(kScanLine, "\"port\":20}", "\"port\":21}"), "not the first of varnholt.scan.ports"},
      // kind
      {Replaced(kScanLine, "\"kind\":[\"syn\",\"fin\"],", ""), "varnholt.scan.kind is missing"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "[]"), "varnholt.scan.kind is empty"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "[\"syn\",\"SYN\"]"), "an unknown kind"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "[\"syn\",\"syn\"]"), "names a kind twice"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "[\"syn\",1]"), "something other than a name"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "[\"" + std::string(40, 's') + "\"]"),
       "an unknown kind"},
      {Replaced(kScanLine, "[\"syn\",\"fin\"]", "\"syn\""), "varnholt.scan.kind is not an array"},
      // probes, first, last, sources, verified, ports_cut
      {Replaced(kScanLine, "\"probes\":18,", ""), "varnholt.scan.probes is missing"},
      {Replaced(kScanLine, "\"probes\":18", "\"probes\":0"), "probes is not a whole number"},
      {Replaced(kScanLine, "\"probes\":18", "\"probes\":1.8e1"), "probes is not a whole number"},
      {Replaced(kScanLine, "\"first\":\"2026-12-21T02:16:39+08:00\",", ""),
       "varnholt.scan.first is missing"},
      {Replaced(kScanLine, "\"first\":\"2026-12-21T02:16:39+08:00\"",
                "\"first\":\"2026-12-21T02:16:38+08:00\""),
       "varnholt.scan.first is not @timestamp"},
      {Replaced(kScanLine, ",\"last\":\"2026-12-21T02:16:44+08:00\"", ""),
       "varnholt.scan.last is missing"},
      {Replaced(kScanLine, "T02:16:44+08:00", "T02:16:44.5+08:00"), "last is not an RFC 3339"},
      {Replaced(kScanLine, "T02:16:44+08:00", "T02:16:38+08:00"), "last is before"},
      {Replaced(kScanLine, "T02:16:44+08:00", "T02:16:44+09:00"), "last is before"},
      {Replaced(kScanLine, "\"sources\":1,", ""), "varnholt.scan.sources is missing"},
      {Replaced(kScanLine, "\"sources\":1", "\"sources\":2"), "sources of a scan from one source"},
      {Replaced(kOverflowLine, "\"sources\":700", "\"sources\":0"),
       "sources is not a whole number"},
      {Replaced(kScanLine, "\"verified\":false", "\"verified\":true"), "verified is not false"},
      {Replaced(kScanLine, ",\"verified\":false", ""), "verified is not false"},
      {Replaced(kScanLine, "\"verified\":false", "\"verified\":\"false\""),
       "verified is not a boolean"},
      {Replaced(kScanLine, "\"verified\":false", "\"verified\":false,\"verified\":false"),
       "verified appears twice"},
      // source
      {Replaced(kScanLine, "\"source\":{\"ip\":\"192.0.2.2\"},", ""), "source.ip is missing"},
      {Replaced(kScanLine, "\"ip\":\"192.0.2.2\"", "\"ip\":\"192.0.2.02\""), "source.ip is not"},
      {Replaced(kOverflowLine, "\"destination\"",
                "\"source\":{\"ip\":\"192.0.2.2\"},\"destination\""),
       "a scan-overflow event has a source"},
  };
  for (const auto& c : cases) {
    JsonEvent e;
    std::string_view why;
    EXPECT_FALSE(ParseJsonEvent(c.line, e, why)) << c.line;
    EXPECT_NE(why.find(c.why), std::string_view::npos)
        << "said: " << why << "\nwanted: " << c.why << "\n"
        << c.line;
  }
}

TEST(JsonEvent, ReadsIpv6SourcesPortRangesIcmpOnlyAndNoiseRecords) {
  JsonEvent e;
  std::string_view why;
  ASSERT_TRUE(ParseJsonEvent(kScanLine6, e, why)) << why;
  EXPECT_EQ(e.kind, RecordKind::kScan);
  EXPECT_EQ(*ParseIpAddress("2001:db8::2"), e.address);
  EXPECT_EQ(e.ports, (std::vector<PortRange>{{20, 22}, {80, 80}, {443, 444}}));
  EXPECT_EQ(e.port_count, 6u);
  EXPECT_EQ(e.kinds, ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kUdp));

  // Any text form of an IPv6 address; a sweep of every port in one range.
  const std::string sweep =
      Replaced(Replaced(Replaced(kScanLine6, "2001:db8::2", "2001:DB8:0:0:0:0:0:2"),
                        "20-22,80,443-444", "1-65535"),
               "\"port\":20", "\"port\":1");
  ASSERT_TRUE(ParseJsonEvent(sweep, e, why)) << why;
  EXPECT_EQ(*ParseIpAddress("2001:db8::2"), e.address);
  EXPECT_EQ(e.port_count, 65535u);
  // A list cut by the watcher at its bound, for one source too.
  ASSERT_TRUE(ParseJsonEvent(
      Replaced(kScanLine6, "\"sources\":1", "\"sources\":1,\"ports_cut\":true"), e, why))
      << why;
  EXPECT_TRUE(e.ports_cut);

  ASSERT_TRUE(ParseJsonEvent(kIcmpLine, e, why)) << why;
  EXPECT_TRUE(e.ports.empty());
  EXPECT_EQ(e.port, 0);
  EXPECT_TRUE(OnlyIcmpKinds(e.kinds));

  ASSERT_TRUE(ParseJsonEvent(kNoiseLine, e, why)) << why;
  EXPECT_EQ(e.kind, RecordKind::kScanNoise);
  EXPECT_EQ(e.address, IpAddress{});
  EXPECT_EQ(e.sources, 1986u);
  EXPECT_EQ(e.port_count, 4u);
}

TEST(JsonEvent, WiderScanFieldsFaultsMakeTheLineJunkWithTheReason) {
  const std::string connect6 = Replaced(kConnectLine, "\"192.0.2.5\"", "\"2001:db8::5\"");
  const struct {
    std::string line;
    std::string_view why;
  } cases[] = {
      // IPv6 only where the watcher writes it; and only a real address.
      {connect6, "source.ip is not a dotted IPv4 address"},
      {Replaced(kScanLine6, "2001:db8::2", "2001:db8::2::1"), "not an IPv4 or IPv6 address"},
      {Replaced(kScanLine6, "2001:db8::2", "fe80::1%eth0"), "not an IPv4 or IPv6 address"},
      {Replaced(kScanLine6, "2001:db8::2", "[2001:db8::2]"), "not an IPv4 or IPv6 address"},
      {Replaced(kScanLine6, "2001:db8::2", "2001:db8:0:0:0:0:0:0:2"), "not an IPv4 or IPv6"},
      // ports as ranges
      {Replaced(kScanLine6, "20-22,80,443-444", "20-22,22"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-22,80,79"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "22-20"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-20"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-22,"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-22, 80"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "020-22"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-65536"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", "20-22;80"), "not ascending port ranges"},
      {Replaced(kScanLine6, "20-22,80,443-444", std::string(16 * 1024 + 1, '1')),
       "varnholt.scan.ports is longer than 16 KiB"},
      {Replaced(kScanLine6, "\"20-22,80,443-444\"", "\"\""), "varnholt.scan.ports is empty"},
      {Replaced(kScanLine6, "\"port\":20", "\"port\":22"), "not the first of varnholt.scan.ports"},
      // ICMP-only: no port, so no destination.port either.
      {Replaced(kIcmpLine, "\"observer\"", "\"destination\":{\"port\":0},\"observer\""),
       "a scan event without ports has a destination.port"},
      {Replaced(kIcmpLine, "\"icmp-echo\",", "\"udp\","), "varnholt.scan.ports is empty"},
      // noise: many sources, none named
      {Replaced(kNoiseLine, "\"destination\"", "\"source\":{\"ip\":\"192.0.2.2\"},\"destination\""),
       "a scan-noise event has a source"},
      {Replaced(kNoiseLine, "\"sources\":1986", "\"sources\":0"), "sources is not a whole number"},
  };
  for (const auto& c : cases) {
    JsonEvent e;
    std::string_view why;
    EXPECT_FALSE(ParseJsonEvent(c.line, e, why)) << c.line;
    EXPECT_NE(why.find(c.why), std::string_view::npos)
        << "said: " << why << "\nwanted: " << c.why << "\n"
        << c.line;
  }
}

TEST(JsonLineScanner, HandsOutAScansPortsAndTimesWithItsOrigin) {
  JsonLineScanner scanner;
  const std::string input = kConnectLine + "\n" + kScanLine + "\n" + kOverflowLine + "\n";
  std::span<char> space = scanner.Space();
  std::memcpy(space.data(), input.data(), input.size());
  ScanOutput out;
  scanner.Scan(input.size(), out);
  ASSERT_EQ(out.records.size(), 3u);
  ASSERT_TRUE(out.junk.empty());
  EXPECT_EQ(out.records[1].kind, RecordKind::kScan);
  EXPECT_EQ(out.records[1].offset, kConnectLine.size() + 1);
  const ScanFacts& scan = out.origins[1].scan;
  EXPECT_EQ(std::vector<PortRange>(out.Ports(scan.ports).begin(), out.Ports(scan.ports).end()),
            (std::vector<PortRange>{{20, 22}, {80, 80}, {443, 444}}));
  EXPECT_EQ(scan.port_count, 6u);
  EXPECT_EQ(out.Text(scan.last), "2026-12-21T02:16:44+08:00");
  EXPECT_EQ(out.Text(out.origins[1].line), kScanLine);
  EXPECT_EQ(out.records[2].kind, RecordKind::kScanOverflow);
  EXPECT_EQ(out.origins[2].scan.sources, 700u);
  EXPECT_EQ(out.origins[2].scan.port_count, 3u);
  EXPECT_EQ(out.origins[0].scan.ports.size, 0u);
}

TEST(JsonLineScanner, HandsOutEventsAndJunkLinesWithTheirOffsetsInAnyPieces) {
  const std::string bad = Replaced(kConnectLine, "\"port\":23", "\"port\":0");
  // Two blank lines of 1 and 4 bytes follow the first event. They yield neither an event nor junk,
  // but their 5 bytes count in the offsets after them.
  const std::string text = kConnectLine + "\n" + "\n  \r\n" + bad + "\n" + kConnectLine + " \r\n" +
                           "not json\n" + kConnectLine + "\n";
  // The first line with its LF, the 5 blank bytes, then the bad line with its LF.
  const std::uint64_t second = kConnectLine.size() + 1 + 5 + bad.size() + 1;
  // Pieces of one byte part every CR from its LF and every token in the middle; the last size
  // hands in everything at once. Results must not depend on the split.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{300}, text.size()}) {
    JsonLineScanner scanner;
    Scanned s = ScanAll(scanner, text, piece);
    ASSERT_EQ(s.records.size(), 3u) << piece;
    EXPECT_EQ(s.records[0].offset, 0u);
    EXPECT_EQ(s.records[0].length, kConnectLine.size() + 1);
    EXPECT_EQ(s.records[1].offset, second);
    // The length covers the whole line as stored, so the blank, CR and LF after the object add 3.
    // Offset plus length then gives the start of the next line.
    EXPECT_EQ(s.records[1].length, kConnectLine.size() + 3);
    // The line as read, without its line end and the blanks around it.
    for (const std::string& line : s.lines) EXPECT_EQ(line, kConnectLine);
    EXPECT_EQ(s.origins[1].log_offset, 1234u);
    ASSERT_EQ(s.junk.size(), 2u);
    EXPECT_EQ(s.junk[0].offset, kConnectLine.size() + 1 + 5);
    EXPECT_EQ(s.junk[0].length, bad.size() + 1);
    // The reason travels with the stretch, so a junk line can be explained without parsing it
    // again.
    EXPECT_NE(s.junk[0].why.find("destination.port"), std::string_view::npos);
    EXPECT_EQ(s.junk[1].offset, second + kConnectLine.size() + 3);
    // Eight characters and the LF.
    EXPECT_EQ(s.junk[1].length, 9u);
    EXPECT_EQ(s.cut, 0u);
    EXPECT_EQ(s.position, text.size());
  }
}

TEST(JsonLineScanner, KeepsATornLastLineUntilItIsWhole) {
  const std::string text = kConnectLine + "\n" + kConnectLine;
  // Tears the second line after its first byte, in the middle, and just before its closing brace,
  // the last point at which it is still no valid event.
  for (std::size_t cut : {std::size_t{1}, std::size_t{40}, kConnectLine.size() - 1}) {
    JsonLineScanner scanner;
    ScanOutput out;
    const std::string first = text.substr(0, kConnectLine.size() + 1 + cut);
    std::memcpy(scanner.Space().data(), first.data(), first.size());
    scanner.Scan(first.size(), out);
    // What is held so far is no complete event, so it cannot be taken as the last line.
    EXPECT_FALSE(scanner.CanSettle());
    // Cut off for now: no junk, held, and the position stays before it.
    EXPECT_EQ(scanner.Finish(out), cut);
    EXPECT_EQ(out.records.size(), 1u);
    EXPECT_TRUE(out.junk.empty());
    EXPECT_EQ(scanner.Position(), kConnectLine.size() + 1);
    // The rest comes: one more event, whole.
    const std::string rest = text.substr(first.size()) + "\n";
    // Scanning goes on after Finish. The torn beginning is still held and the new bytes are placed
    // behind it, so the rest alone is enough to complete the line.
    std::memcpy(scanner.Space().data(), rest.data(), rest.size());
    scanner.Scan(rest.size(), out);
    // The output was not cleared in between, so the first event is still counted along with the
    // completed one.
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.Text(out.origins[1].line), kConnectLine);
    EXPECT_EQ(scanner.Position(), text.size() + 1);
  }
  // A last line that is an event as it stands is taken once settled.
  JsonLineScanner scanner;
  ScanOutput out;
  std::memcpy(scanner.Space().data(), kConnectLine.data(), kConnectLine.size());
  scanner.Scan(kConnectLine.size(), out);
  // Without a line end Scan holds back even a complete object, since more bytes of the same line
  // may follow and turn it into junk.
  EXPECT_TRUE(out.records.empty());
  EXPECT_TRUE(scanner.CanSettle());
  // The caller decides that nothing more will come. CanSettle is asked first, as only a held line
  // that is an event by itself qualifies.
  scanner.Settle(out);
  ASSERT_EQ(out.records.size(), 1u);
  // No line end was read, so none is counted in the length.
  EXPECT_EQ(out.records[0].length, kConnectLine.size());
  EXPECT_EQ(scanner.Position(), kConnectLine.size());
}

TEST(JsonLineScanner, SkipsAnOverlongLineWithoutKeepingIt) {
  // Valid JSON of three times the limit plus 10 bytes, so its length is the only thing wrong with
  // it.
  std::string huge = "{\"pad\":\"" + std::string(3 * kMaxJsonLine, 'x') + "\"}";
  const std::string text = huge + "\n" + kConnectLine + "\n" + huge;
  JsonLineScanner scanner;
  ScanOutput out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::span<char> space = scanner.Space();
    std::size_t n = std::min(space.size(), text.size() - at);
    std::memcpy(space.data(), text.data() + at, n);
    at += n;
    scanner.Scan(n, out);
    // Bounds the buffer from above: the room may cover a chunk, one line of the greatest length
    // and its LF, but must not grow with a line that is being skipped.
    EXPECT_LE(scanner.Space().size(), JsonLineScanner::kChunkSize + kMaxJsonLine + 1);
    // Bounds it from below: after a Scan a full chunk can be read again, whatever is being held.
    EXPECT_GE(scanner.Space().size(), JsonLineScanner::kChunkSize);
  }
  // The line arrives over several rounds but is reported once, as a single stretch with its full
  // length.
  ASSERT_EQ(out.junk.size(), 1u);
  EXPECT_EQ(out.junk[0].offset, 0u);
  EXPECT_EQ(out.junk[0].length, huge.size() + 1);
  EXPECT_EQ(out.junk[0].why, "longer than 64 KiB");
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].offset, huge.size() + 1);
  // The last one has no line end yet: cut off, and the position stays at
  // its beginning though its bytes are not kept.
  EXPECT_EQ(scanner.Finish(out), huge.size());
  EXPECT_EQ(scanner.Position(), text.size() - huge.size());
  // The unfinished line is already known to be too long, yet it is not reported as junk before its
  // line end arrives.
  EXPECT_EQ(out.junk.size(), 1u);
}

TEST(JsonLineScanner, SkipsAByteOrderMarkOnlyAtTheBeginningOfTheFile) {
  const std::string text = "\xef\xbb\xbf" + kConnectLine + "\n\xef\xbb\xbf" + kConnectLine + "\n";
  JsonLineScanner scanner;
  Scanned s = ScanAll(scanner, text);
  ASSERT_EQ(s.records.size(), 1u);
  // The mark belongs to the first line: the record begins at 0, before the mark, while the line's
  // text begins after it.
  EXPECT_EQ(s.records[0].offset, 0u);
  EXPECT_EQ(s.lines[0], kConnectLine);
  ASSERT_EQ(s.junk.size(), 1u);
  // The three bytes of the first mark, the event and its LF come before the second line, where the
  // same mark is ordinary content and makes the line junk.
  EXPECT_EQ(s.junk[0].offset, kConnectLine.size() + 4);
}

TEST(LogScanner, TellsTheKindByTheFirstByteThatIsNotBlank) {
  // log.log is stored in text mode, so the record's line feeds have to become CR LF before the
  // scanner sees the same bytes as in a real file.
  const std::string record = platform::EncodeTextMode(
      FormatConnectRecord(ConnectionInfo{{192, 0, 2, 5}, 23}, {2026, 12, 21, 2, 16, 39}));
  const struct {
    std::string head;
    // kAuto means undecided: a head of blanks, or one that ends inside a byte order mark, may
    // still turn out either way. Once a byte settles it, an opening brace means JSON lines and
    // anything else means log.log, as with the mark broken off by an x.
    InputKind kind;
  } cases[] = {
      {"{", InputKind::kJsonLines},
      {" \t\r\n\n{\"", InputKind::kJsonLines},
      {"\xef\xbb\xbf{", InputKind::kJsonLines},
      {"\xef\xbb", InputKind::kAuto},
      {"\r\n\r", InputKind::kAuto},
      {"", InputKind::kAuto},
      {record, InputKind::kLog},
      {"x{", InputKind::kLog},
      {"\xef\xbbx", InputKind::kLog},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfHead(c.head), c.kind) << c.head;

  // Read through the scanner of either kind, byte by byte.
  for (const auto& [text, kind] : {std::pair{"\n\n" + kConnectLine + "\n", InputKind::kJsonLines},
                                   std::pair{record + record, InputKind::kLog}}) {
    // Fed one byte at a time, the scanner sees two LFs of the JSON text before it can tell the
    // kind. Those bytes still have to be counted, or the final position would fall short.
    LogScanner scanner(InputKind::kAuto);
    Scanned s = ScanAll(scanner, text, 1);
    EXPECT_EQ(scanner.Kind(), kind);
    EXPECT_EQ(s.records.size(), kind == InputKind::kLog ? 2u : 1u);
    // Only JSON lines carry origins. Records from log.log come without them, so origins must not
    // be indexed by record before the kind is known.
    EXPECT_EQ(s.origins.size(), kind == InputKind::kLog ? 0u : 1u);
    EXPECT_TRUE(s.junk.empty());
    EXPECT_EQ(s.position, text.size());
  }
  // A given kind is kept: JSON lines read as log.log are junk.
  LogScanner as_log(InputKind::kLog);
  Scanned s = ScanAll(as_log, kConnectLine + "\n");
  EXPECT_TRUE(s.records.empty());
  // The whole line is one stretch of junk; the scanner does not change its kind when the content
  // disagrees.
  EXPECT_EQ(s.junk.size(), 1u);
}

TEST(LogScanner, StartingPastTheHeadTakesTheKindFromIt) {
  // A cursor in a JSON file whose next line is junk that begins like
  // log.log: the head has told the kind already.
  const std::string rest = "\r\nnot json\n" + kConnectLine + "\n";
  LogScanner scanner(InputKind::kAuto);
  // Sets the position that the first byte of the next piece will have. It has to come before Tell,
  // because Reset also drops the kind.
  scanner.Reset(5000);
  // The first 64 bytes are enough, as the opening brace decides. Left to the rest alone, the
  // scanner would meet the n of "not json" first and take the input for log.log.
  scanner.Tell(kConnectLine.substr(0, 64));
  ASSERT_EQ(scanner.Kind(), InputKind::kJsonLines);
  ScanOutput out;
  std::memcpy(scanner.Space().data(), rest.data(), rest.size());
  scanner.Scan(rest.size(), out);
  ASSERT_EQ(out.records.size(), 1u);
  // 5000 plus 2 bytes of blank line plus 9 bytes of junk line.
  EXPECT_EQ(out.records[0].offset, 5011u);
  ASSERT_EQ(out.junk.size(), 1u);
  // The junk starts after the CR LF, which ends a blank line and is not part of the stretch.
  EXPECT_EQ(out.junk[0].offset, 5002u);
  // Reset forgets it.
  scanner.Reset(0);
  // A scanner used for another input therefore has to be told the kind again or find it in the new
  // bytes.
  EXPECT_EQ(scanner.Kind(), InputKind::kAuto);
}

}  // namespace
}  // namespace varnholt::records
