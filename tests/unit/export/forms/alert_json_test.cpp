// The pure pieces of the alerts and the metrics: durations, the alert
// object, the destination's host list, the HTTP heads read and written.
#include "export/forms/alert_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "export/export_metrics.h"
#include "export/forms/formats.h"
#include "export/sinks/alertmanager_sink.h"
#include "export/sinks/destination.h"
#include "http/http_client.h"
#include "http/http_text.h"
#include "records/json_event_reader.h"
#include "scan_lines.h"

namespace varnholt::exporter {
namespace {

// Checks that feed literals to the alert, HTTP and metrics code and compare the results with
// values worked out by hand. A record goes through an EventFormatter set to the Alertmanager form,
// and the text is parsed back as JSON, so key order and the style of escaping do not matter. Scan
// alerts start one step earlier, from a JSON line that ScanAlertText runs through the scanner
// before formatting. HTTP answers are given as strings, with a flag for a closed connection, and
// metrics are judged by the text that Render returns. The tests share no state.
TEST(ParseDuration, TakesSecondsMinutesHoursAndSumsOfThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // The longest duration accepted here is 168h, 604800 s, and zero is refused. Parts add up, so
  // 1h30m is 3600 + 1800 = 5400. A number without a unit, a unit without a number, a sign, a
  // trailing space or a count too large for 64 bits gives nullopt, not a partial result.
  const Case cases[] = {
      {"30s", 30},
      {"5m", 300},
      {"1h", 3600},
      {"1h30m", 5400},
      {"90s", 90},
      {"168h", 604800},
      {"169h", std::nullopt},
      {"0s", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"m", std::nullopt},
      {"5x", std::nullopt},
      {"-5m", std::nullopt},
      {"5m ", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"1d", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;
}

// No row states a UTC offset: it follows from the local clock and the epoch. In the first row the
// clock read as UTC is 1797819399, which less 1797790599 leaves 28800 s, hence +08:00. Adding
// seconds must move the clock and the epoch but leave that difference alone.
TEST(LaterEventTime, KeepsTheOffsetAcrossDayMonthAndYear) {
  struct Case {
    platform::LocalTimestamp local;
    std::int64_t epoch;
    std::int64_t later;
    const char* text;
  };
  // The second row carries into a new year: 23:58:00 plus 180 s is 00:01:00 on 1 January. The
  // third adds an hour to 23:00 on 28 February of a leap year and so lands on the 29th, with an
  // offset west of UTC.
  const Case cases[] = {
      {{2026, 12, 21, 2, 16, 39}, 1797790599, 300, "2026-12-21T02:21:39+08:00"},
      {{2026, 12, 31, 23, 58, 0}, 1798732680, 180, "2027-01-01T00:01:00+08:00"},
      {{2028, 2, 28, 23, 0, 0}, 1835409600, 3600, "2028-02-29T00:00:00-05:00"},
  };
  for (const Case& c : cases) {
    records::EventTime start = records::MakeEventTime(c.local, c.epoch);
    records::EventTime t = LaterEventTime(c.local, start, c.later);
    EXPECT_EQ(t.Text(), c.text);
    // Checked apart from the text, because a wrong carry in the date could leave the epoch right,
    // and the other way round.
    EXPECT_EQ(t.epoch_ms, (c.epoch + c.later) * 1000);
  }
}

// Alertmanager tells alerts apart by their labels. The visit label joins the local time and the
// record's log offset, so two connects from one source within the same second remain two alerts.
TEST(AlertFormat, OneAlertPerConnectAndNothingForADisconnect) {
  records::Record r;
  r.kind = records::RecordKind::kConnect;
  r.address = {192, 0, 2, 5};
  r.port = 23;
  r.time = {2026, 12, 21, 2, 16, 39};
  r.offset = 1234;
  // The sensor name holds a quote, a backslash and a control byte, which JSON must escape; the
  // label compares equal after parsing only if that was done. The last argument is how many
  // seconds the alert stays active: 02:16:39 plus 90 s gives the endsAt of 02:18:09 below.
  EventFormatter formatter(Format::kAlertmanager, *LoadMessageTexts(), "s\"1\\\x01",
                           "C:\\logs\\log.log", 90);
  records::EventTime time = records::MakeEventTime(r.time, 1797790599);
  std::string line;
  formatter.Append(r, time, line);
  nlohmann::json alert = nlohmann::json::parse(line);
  EXPECT_EQ(alert["labels"], nlohmann::json({{"alertname", "HoneypotConnection"},
                                             {"sensor", "s\"1\\\x01"},
                                             {"source_ip", "192.0.2.5"},
                                             {"destination_port", "23"},
                                             {"severity", "warning"},
                                             {"visit", "2026-12-21T02:16:39/1234"}}));
  EXPECT_EQ(alert["annotations"]["summary"], "192.0.2.5 connected to port 23 on s\"1\\\x01");
  EXPECT_EQ(alert["annotations"]["log_offset"], "1234");
  EXPECT_EQ(alert["annotations"]["log_path"], "C:\\logs\\log.log");
  std::string message;
  AppendMessage(*LoadMessageTexts(), r, message);
  EXPECT_EQ(alert["annotations"]["message"], message);
  EXPECT_EQ(alert["startsAt"], "2026-12-21T02:16:39+08:00");
  EXPECT_EQ(alert["endsAt"], "2026-12-21T02:18:09+08:00");

  r.kind = records::RecordKind::kDisconnect;
  // A string of its own, so that the connect's alert left in line cannot blur the check for empty
  // output.
  std::string nothing;
  formatter.Append(r, time, nothing);
  EXPECT_EQ(nothing, "");
}

TEST(AlertEndsAt, ReadsTheEndThatTheAlertWasWrittenWith) {
  records::Record r;
  r.kind = records::RecordKind::kConnect;
  r.address = {192, 0, 2, 5};
  r.port = 23;
  r.time = {2026, 12, 21, 2, 16, 39};
  EventFormatter formatter(Format::kAlertmanager, *LoadMessageTexts(), "s", "log.log", 90);
  std::string line;
  formatter.Append(r, records::MakeEventTime(r.time, 1797790599), line);
  // The end is read back from text the formatter wrote itself, so writer and reader must agree on
  // the layout. The 64-bit factor matters: the seconds fit in 32 bits, but their product with 1000
  // does not.
  EXPECT_EQ(AlertEndsAtMs(line), (1797790599 + 90) * std::int64_t{1000});
  // The -05:30 row shows the same clock as the +08:00 row but lies 13.5 hours further west, so its
  // instant is 48600 s later, 1797839199 s. The reader wants a T and a numeric offset: a space, a
  // Z, an unfinished string, a missing endsAt and empty input all give nullopt.
  const struct {
    std::string alert;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {R"({"endsAt":"1970-01-01T00:00:00+00:00"})", 0},
      {R"({"endsAt":"2026-12-21T02:16:39-05:30"})",
       (1797790599 + 8 * 3600 + 5 * 3600 + 1800) * std::int64_t{1000}},
      {R"({"endsAt":"2026-12-21T02:16:39+08:00"})", 1797790599000},
      {R"({"endsAt":"2026-12-21T02:16:39+08:00)", std::nullopt},
      {R"({"endsAt":"2026-12-21 02:16:39+08:00"})", std::nullopt},
      {R"({"endsAt":"2026-12-21T02:16:39Z"})", std::nullopt},
      {R"({"startsAt":"2026-12-21T02:16:39+08:00"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AlertEndsAtMs(c.alert), c.ms) << c.alert;
}

TEST(HeldAlerts, HoldsEachOnceUntilItEndsAndLetsTheSoonestGoPastTheCap) {
  // Hold returns true as long as nothing is lost. The second "a" is recognised and takes no
  // further place, so a, b and c together just fill the cap of three.
  HeldAlerts held(3);
  EXPECT_TRUE(held.Hold("a", 300));
  EXPECT_TRUE(held.Hold("b", 100));
  EXPECT_TRUE(held.Hold("a", 300));  // a copy
  EXPECT_TRUE(held.Hold("c", 200));
  EXPECT_FALSE(held.Hold("d", 400));  // b, the soonest to end, gives way
  std::string order;
  held.ForEach([&](std::string_view alert) { order.append(alert); });
  // ForEach goes by end time, soonest first, and not by arrival: c at 200, a at 300, d at 400.
  EXPECT_EQ(order, "cad");
  // The newcomer competes with those already held. Its end at 50 comes before 200, so e is the one
  // left out, and the false result reports that loss just as it did for b.
  EXPECT_FALSE(held.Hold("e", 50));  // itself the soonest
  EXPECT_EQ(held.Size(), 3u);
  // The bound is inclusive: a, which ends at exactly 300, is dropped along with c, and d at 400
  // remains.
  held.DropEnded(300);
  order.clear();
  held.ForEach([&](std::string_view alert) { order.append(alert); });
  EXPECT_EQ(order, "d");
}

// The alert of one JSON line as the collector's exporter writes it ("" for
// none); a line that is not one record is a failure of the test. With
// again, the same formatter writes the record a second time there.
std::string ScanAlertText(const std::string& line, std::string* again = nullptr) {
  // The scanner works on whole lines, hence the added newline. The bytes have to be in Space()
  // before Scan is told how many there are, and the line with its newline must fit there.
  records::JsonLineScanner scanner;
  const std::string input = line + "\n";
  std::memcpy(scanner.Space().data(), input.data(), input.size());
  records::ScanOutput out;
  scanner.Scan(input.size(), out);
  // EXPECT records a failure and carries on, and ASSERT cannot be used in a function that returns
  // a value. The plain return below is what keeps records[0] from being read when there is no
  // record.
  EXPECT_EQ(out.records.size(), 1u) << line;
  if (out.records.size() != 1) return "";
  const records::Record& r = out.records[0];
  // The view carries what the line says about its own sensor. This is why the alerts name s1 and
  // not the collector-1 that the formatter is given.
  const OriginView view = MakeOriginView(out, out.origins[0], r.kind);
  // The epoch is derived by taking the clock as eight hours ahead of UTC, so lines passed to this
  // helper must carry the offset +08:00.
  const records::EventTime time =
      records::MakeEventTime(r.time, records::SecondsAsIfUtc(r.time) - 8 * 3600);
  EventFormatter formatter(Format::kAlertmanager, *LoadMessageTexts(), "collector-1",
                           "events.jsonl", 300);
  std::string text;
  formatter.Append(r, time, &view, text);
  if (again) formatter.Append(r, time, &view, *again);
  return text;
}

TEST(AlertFormat, AScanIsOneAlertGroupedWithItsSourcesVisits) {
  std::string again;
  const std::string text = ScanAlertText(kScanLine, &again);
  const auto alert = nlohmann::json::parse(text);
  // The scan label is made of the first probe's time, the lowest and highest port and the probe
  // count, here ports 20 to 444 and 18 probes. The labels are compared as a whole, so an
  // additional one would fail the test too.
  EXPECT_EQ(alert["labels"], nlohmann::json::parse(R"({"alertname":"HoneypotScan","sensor":"s1",
                "source_ip":"192.0.2.2","severity":"info",
                "scan":"2026-12-21T02:16:39/20-444/18"})"));
  const auto& a = alert["annotations"];
  // Ports are counted through their ranges: 20-22 is three, 80 is one and 443-444 is two, six in
  // all.
  EXPECT_EQ(a["summary"], "192.0.2.2 scanned 6 ports on s1 (unverified source)");
  EXPECT_EQ(a["ports"], "20-22,80,443-444");
  EXPECT_EQ(a["kinds"], "syn,fin");
  EXPECT_EQ(a["probes"], "18");
  EXPECT_EQ(a["first"], "2026-12-21T02:16:39+08:00");
  EXPECT_EQ(a["last"], "2026-12-21T02:16:44+08:00");
  EXPECT_EQ(a["verified"], "false");
  EXPECT_NE(a["message"].get<std::string>().find("not verified"), std::string::npos);
  EXPECT_EQ(alert["startsAt"], "2026-12-21T02:16:39+08:00");
  // Resolved after the last probe, as a visit is after its connect.
  EXPECT_EQ(alert["endsAt"], "2026-12-21T02:21:44+08:00");
  // The same record sent again is the same alert.
  EXPECT_EQ(again, text);
}

TEST(AlertFormat, AnIpv6OrIcmpOnlyScanIsAnAlertTooAndNoiseIsNone) {
  // The ICMP line has no ports to count, so its summary says "probed" and gives no number.
  const struct {
    const std::string& line;
    std::string source_ip;  // empty: no alert
    std::string summary;
  } cases[] = {
      {kScanLine6, "2001:db8::2", "2001:db8::2 scanned 6 ports on s1 (unverified source)"},
      {kIcmpLine, "192.0.2.3", "192.0.2.3 probed s1 (unverified source)"},
      {kNoiseLine, "", ""},
  };
  for (const auto& c : cases) {
    const std::string text = ScanAlertText(c.line);
    // This has to be settled before the parse below, which throws on empty input.
    if (c.source_ip.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    const auto alert = nlohmann::json::parse(text);
    EXPECT_EQ(alert["labels"]["source_ip"], c.source_ip);
    EXPECT_EQ(alert["annotations"]["summary"], c.summary);
  }
}

TEST(AlertmanagerDestination, ParsesEachHostAndRefusesTheRest) {
  platform::Result<std::vector<http::HttpEndpoint>> hosts =
      ParseAlertmanagerDestination("alertmanager://am1:9093,[::1]:9094,10.0.0.3:1");
  // ASSERT, because the lines below dereference the result, which holds no list after a failure.
  ASSERT_TRUE(hosts) << hosts.error();
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ(http::EndpointText((*hosts)[0]), "am1:9093");
  EXPECT_EQ(http::EndpointText((*hosts)[1]), "[::1]:9094");
  EXPECT_EQ(http::EndpointText((*hosts)[2]), "10.0.0.3:1");
  // One bad entry refuses the whole list. The rows cover no host at all, a missing port, an empty
  // entry at either end, a repeated host and port, a port above 65535, a space inside the host and
  // another scheme.
  const char* bad[] = {"alertmanager://",        "alertmanager://a",
                       "alertmanager://a:1,",    "alertmanager://,a:1",
                       "alertmanager://a:1,a:1", "alertmanager://a:65536",
                       "alertmanager://a b:1",   "http://a:1"};
  for (const char* text : bad) {
    hosts = ParseAlertmanagerDestination(text);
    EXPECT_FALSE(hosts) << text;
    EXPECT_EQ(hosts.error().find("tcp://"), std::string::npos) << hosts.error();
  }
}

TEST(ResponseHead, ReadsStatusLengthAndFraming) {
  // A head is passed without the blank line that ends it, and here even its last header line has
  // no line end.
  auto ok = http::ParseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nX: y");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->content_length, 12u);
  EXPECT_FALSE(ok->close);
  // Header names and the values Chunked and Close match in any letter case, and a bare newline
  // ends a line as CR LF does.
  auto chunked =
      http::ParseResponseHead("HTTP/1.1 400 Bad\ntransfer-encoding: Chunked\nConnection: Close");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_TRUE(chunked->close);
  EXPECT_FALSE(chunked->content_length);
  // An HTTP/1.0 server closes after its answer by default, so close is set although no header says
  // so. The reason phrase may be absent.
  auto old = http::ParseResponseHead("HTTP/1.0 204");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->close);
  // The status must be exactly three digits, so 2000 is refused and not cut to 200. Two lengths
  // that disagree leave the end of the body undefined, so neither is picked.
  const char* bad[] = {"",
                       "SSH-2.0-OpenSSH",
                       "HTTP/1.1 2000 OK",
                       "HTTP/1.1 abc OK",
                       "HTTP/2 200",
                       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2",
                       "HTTP/1.1 200 OK\r\nContent-Length: -1"};
  for (const char* text : bad) EXPECT_FALSE(http::ParseResponseHead(text)) << text;
}

// ScanAnswer gets the bytes received so far and whether the peer has closed. A done answer is
// reusable only when its end is known from its framing, nothing follows it and the connection
// stays open; otherwise a next answer could not be told from the rest of this one.
TEST(ScanAnswer, SkipsInterimHeadsAndReadsBodiesAsTheirStatusFramesThem) {
  using P = http::AnswerScan::Progress;
  struct Case {
    std::string received;
    bool closed;
    P progress;
    int status;
    std::string body;
    bool reusable;
  };
  const std::string big_head(http::kAnswerHeadLimit, 'x');
  // Each interim head is only 25 bytes, but together they pass the limit. The row that uses them
  // shows that the limit covers the heads as a sum, so an endless run of 100 Continue ends as
  // invalid.
  std::string many_interim;
  while (many_interim.size() <= http::kAnswerHeadLimit)
    many_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  // The answer of 2000000 bytes is done with the two at hand: the status is known, the rest is not
  // waited for, and the connection is given up. A chunked body comes back raw, chunk sizes
  // included. A body without framing stops at kUnframedBodyLimit, so the nine bytes beyond it are
  // dropped.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, P::kDone, 200, "ok", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, P::kDone,
       200, "", true},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 202 Accepted\nContent-Length: 3\n\nyes",
       false, P::kDone, 202, "yes", true},
      // No body, whatever the headers say, and no wait for one.
      {"HTTP/1.1 204 No Content\r\n\r\n", false, P::kDone, 204, "", true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, P::kDone, 304, "", true},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false, P::kDone, 204, "",
       true},
      // Unusable afterwards: out of step, closing, or another protocol.
      {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200", false, P::kDone, 204, "", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, P::kDone, 200,
       "x", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, P::kDone, 200, "x", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, P::kDone, 101, "", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nab", false, P::kDone, 200, "ab", false},
      // A body that ends at the close.
      {"HTTP/1.1 400 Bad\r\n\r\nbad", false, P::kMore, 0, "", false},
      {"HTTP/1.1 400 Bad\r\n\r\nbad", true, P::kDone, 400, "bad", false},
      {"HTTP/1.1 500 x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, P::kDone,
       500, "3\r\nabc\r\n0\r\n\r\n", false},
      {"HTTP/1.1 500 x\r\n\r\n" + std::string(http::kUnframedBodyLimit + 9, 'b'), false, P::kDone,
       500, std::string(http::kUnframedBodyLimit, 'b'), false},
      // Not an answer, or cut off.
      {"SSH-2.0-OpenSSH\r\n\r\n", false, P::kInvalid, 0, "", false},
      {"", true, P::kInvalid, 0, "", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true, P::kInvalid, 0, "", false},
      {"HTTP/1.1 100 Continue\r\n\r\n", true, P::kInvalid, 0, "", false},
      {"HTTP/1.1 200 OK\r\nX: " + big_head, false, P::kInvalid, 0, "", false},
      {many_interim, false, P::kInvalid, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(http::PrintableStart(c.received, 120));
    http::AnswerScan scan = http::ScanAnswer(c.received, c.closed);
    ASSERT_EQ(scan.progress, c.progress) << scan.problem;
    // A problem text goes with kInvalid and with nothing else.
    EXPECT_EQ(scan.problem.empty(), c.progress != P::kInvalid);
    // Status, body and reusable are compared for finished answers only; their values in the other
    // rows are not looked at.
    if (c.progress != P::kDone) continue;
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.body, c.body);
    EXPECT_EQ(scan.reusable, c.reusable);
    if (!c.reusable) continue;
    // Whatever the pieces it arrives in, a framed answer is whole only at
    // its last byte.
    for (std::size_t n = 0; n < c.received.size(); ++n) {
      // The first row is 40 bytes long, so its cuts at 0 to 39 bytes must all ask for more. For
      // rows with interim heads this includes the cut right after a complete 100 Continue.
      EXPECT_EQ(http::ScanAnswer(std::string_view(c.received).substr(0, n), false).progress,
                P::kMore)
          << n;
    }
  }
  // Silence and a cut-off answer get different problem texts. The second quotes what did arrive,
  // with its line ends escaped.
  EXPECT_NE(http::ScanAnswer("", true).problem.find("closed the connection"), std::string::npos);
  EXPECT_NE(http::ScanAnswer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true)
                .problem.find("cut off: HTTP/1.1 200 OK\\x0d\\x0a"),
            std::string::npos);
}

TEST(PrintableStart, EscapesWhatATerminalWouldTakeAsControl) {
  EXPECT_EQ(http::PrintableStart("ok", 10), "ok");
  // The limit counts bytes of input, not of output: these 8 bytes stay under 10 although they
  // print as 20 characters. The backslash is escaped as well, so that a real one cannot be
  // mistaken for the start of an escape.
  EXPECT_EQ(http::PrintableStart(std::string("a\x1b[2J\n\xff\\", 8), 10),
            "a\\x1b[2J\\x0a\\xff\\x5c");
  EXPECT_EQ(http::PrintableStart("abcdef", 3), "abc...");
}

TEST(ExportMetrics, CountsScansAndProbesByKindAndAction) {
  ExportMetrics m;
  // The second argument is a bit set of probe kinds, the third the number of probes and the last a
  // time in milliseconds. The newest time comes first, so the older ones after it must not lower
  // it.
  m.ScanRead(records::RecordKind::kScan, 0b11, 18, 9000);              // syn, fin
  m.ScanRead(records::RecordKind::kScan, 0b1, 2, 1000);                // syn
  m.ScanRead(records::RecordKind::kScanOverflow, 1u << 5, 700, 2000);  // ack
  m.ScanRead(records::RecordKind::kScanNoise,
             records::ScanKindBit(records::ScanKind::kUdp) |
                 records::ScanKindBit(records::ScanKind::kIcmpMask),
             2100, 3000);
  // Probes add up per action, 18 + 2 = 20, while the by-kind lines count scans, whatever their
  // action: syn is 2, from two scans. Kinds that were not seen are still printed, with 0.
  const std::string text = m.Render();
  for (const char* line : {"varnholt_scans_total{action=\"scan\"} 2\n",
                           "varnholt_scans_total{action=\"scan-overflow\"} 1\n",
                           "varnholt_scan_probes_total{action=\"scan\"} 20\n",
                           "varnholt_scan_probes_total{action=\"scan-overflow\"} 700\n",
                           "varnholt_scans_by_kind_total{kind=\"syn\"} 2\n",
                           "varnholt_scans_by_kind_total{kind=\"fin\"} 1\n",
                           "varnholt_scans_by_kind_total{kind=\"ack\"} 1\n",
                           "varnholt_scans_by_kind_total{kind=\"other\"} 0\n",
                           "varnholt_scans_total{action=\"scan-noise\"} 1\n",
                           "varnholt_scan_probes_total{action=\"scan-noise\"} 2100\n",
                           "varnholt_scans_by_kind_total{kind=\"udp\"} 1\n",
                           "varnholt_scans_by_kind_total{kind=\"icmp-mask\"} 1\n",
                           "varnholt_scans_by_kind_total{kind=\"sctp-init\"} 0\n",
                           "varnholt_last_event_timestamp_seconds 9.000\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Scans are no connection records.
  EXPECT_NE(text.find("varnholt_events_total{action=\"disconnect\"} 0\n"), std::string::npos);
  // Connects are counted per port, so a port that was never seen has no line, unlike the single
  // disconnect counter, which starts at 0.
  EXPECT_EQ(text.find("varnholt_events_total{action=\"connect\""), std::string::npos);
}

TEST(ExportMetrics, CountsByPortAndKeepsTheNewestTime) {
  ExportMetrics m;
  m.EventRead(records::RecordKind::kConnect, 23, 2000);
  m.EventRead(records::RecordKind::kConnect, 23, 5500);
  m.EventRead(records::RecordKind::kConnect, 65535, 1000);
  // The time 3000 is older than the 5500 already read, so 5.500 remains the newest.
  m.EventRead(records::RecordKind::kDisconnect, 0, 3000);
  m.EventsDelivered(3);
  m.DeliveryFailed();
  // Pending bytes are a level: 7 replaces 70. Skipped bytes are a total: 5 + 6 = 11.
  m.PendingBytes(70);
  m.PendingBytes(7);
  m.SkippedBytes(5);
  m.SkippedBytes(6);
  std::string text = m.Render();
  for (const char* line :
       {"varnholt_events_total{action=\"connect\",port=\"23\"} 2\n",
        "varnholt_events_total{action=\"connect\",port=\"65535\"} 1\n",
        "varnholt_events_total{action=\"disconnect\"} 1\n",
        "varnholt_last_event_timestamp_seconds 5.500\n",
        "varnholt_export_delivered_events_total 3\n", "varnholt_export_delivery_failures_total 1\n",
        "varnholt_export_pending_bytes 7\n", "varnholt_export_skipped_bytes_total 11\n",
        "varnholt_build_info{version=\"1.0\"} 1\n"}) {
    // The newline inside each expected line ends the value, so a count of 2 cannot be satisfied by
    // 20.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A disconnect has no port, and its 0 must not turn up as a label.
  EXPECT_EQ(text.find("port=\"0\""), std::string::npos);
  // Before the first event there is no sample, as 0 would read as an event in 1970. The newline in
  // front and the space behind restrict the search to a sample line, so a comment line naming the
  // metric does not count.
  EXPECT_EQ(ExportMetrics().Render().find("\nvarnholt_last_event_timestamp_seconds "),
            std::string::npos);
}

}  // namespace
}  // namespace varnholt::exporter
