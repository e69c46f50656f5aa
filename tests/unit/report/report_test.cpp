// The report's counting: bucket choice, /24 grouping, the behaviour rules
// at their edges, the period filter, and log.log and JSON lines mixed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_mode.h"
#include "records/records.h"
#include "report/aggregator.h"
#include "report/command_line.h"
#include "report/input_reader.h"
#include "report/page.h"
#include "report/scan_tally.h"
#include "scan_lines.h"

namespace varnholt::report {
namespace {

// Takes visits and scan records from hand-made lists or from input text through to ReportData and
// the rendered page. Text goes through InputReader or the single-line readers, which intern sensor
// names in a SensorNames; Aggregator or ScanTally then counts the records, and Finish gives the
// figures that the tests compare. RenderPage needs those figures together with the same
// SensorNames, since rows hold just sensor indexes. Records must be added before the counter's
// Finish, and a reader needs a Finish of its own once the last bytes are fed.
constexpr LocalSeconds kHour = 3600;
constexpr LocalSeconds kDay = kSecondsPerDay;
// 2026-12-21 00:00:00, a Monday.
const LocalSeconds kT0 = DaysFromCivil(2026, 12, 21) * kDay;

std::uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

Visit Connect(std::uint32_t address, std::uint16_t port, LocalSeconds t, std::uint16_t sensor = 0) {
  return Visit{VisitKind::kConnect, address, port, sensor, t};
}

// Uses a new Aggregator each time, so no counts carry over between calls. An empty Period sets no
// bounds, and top limits the listed sources and networks but not the totals.
ReportData Aggregate(const std::vector<Visit>& visits, Period period = {}, std::size_t top = 20) {
  Aggregator a(period);
  a.Add(visits);
  return a.Finish(top);
}

// Checks both sides of each limit: a span of exactly 6 hours, 21600 seconds, still picks minutes,
// and 21601 picks hours.
TEST(ReportBucket, FollowsThePeriodsLength) {
  const struct {
    LocalSeconds span;
    Bucket bucket;
  } cases[] = {
      {0, Bucket::kMinute},
      {6 * kHour, Bucket::kMinute},
      {6 * kHour + 1, Bucket::kHour},
      {14 * kDay, Bucket::kHour},
      {14 * kDay + 1, Bucket::kDay},
      {1096 * kDay, Bucket::kDay},
      {1096 * kDay + 1, Bucket::kMonth},
      {36525 * kDay, Bucket::kMonth},
      {36525 * kDay + 1, Bucket::kYear},
      {365250 * kDay, Bucket::kYear},
      {365250 * kDay + 1, Bucket::kDecade},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseBucket(c.span), c.bucket) << c.span;
  // A decade from its year ending in 0 to the one ending in 9.
  const LocalSeconds t = DaysFromCivil(9999, 12, 31) * kDay;
  // BucketOf turns a time into a bucket number and BucketStart turns that back into the bucket's
  // first second, so 9999-12-31 gives 9990-01-01 and the label 9990s.
  EXPECT_EQ(
      BucketLabel(Bucket::kDecade, BucketStart(Bucket::kDecade, BucketOf(Bucket::kDecade, t))),
      "9990s");
  EXPECT_EQ(BucketStart(Bucket::kDecade, BucketOf(Bucket::kDecade, t)),
            DaysFromCivil(9990, 1, 1) * kDay);
}

// The visits at 0 and 30 s fall in minute 0, those at 125 and 130 s in minute 2, which starts at
// 120 s. Sources are counted apart in each bucket, so a counts in both minutes.
TEST(ReportBucket, TimelineCoversEveryBucketAndCountsASourceOncePerBucket) {
  // Two hours and a bit: minutes. Source a in minutes 0 (twice) and 2, b in 2.
  const std::uint32_t a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2);
  ReportData d = Aggregate({Connect(a, 23, kT0), Connect(a, 23, kT0 + 30),
                            Connect(a, 80, kT0 + 125), Connect(b, 80, kT0 + 130)});
  ASSERT_EQ(d.bucket, Bucket::kMinute);
  ASSERT_EQ(d.timeline.size(), 3u);
  EXPECT_EQ(d.timeline[0].connections, 2u);
  EXPECT_EQ(d.timeline[0].sources, 1u);
  // A minute with no visits keeps its place with zeros, so an index in the timeline is also a
  // distance in time.
  EXPECT_EQ(d.timeline[1].connections, 0u);
  EXPECT_EQ(d.timeline[2].connections, 2u);
  EXPECT_EQ(d.timeline[2].sources, 2u);
  EXPECT_EQ(d.busiest_hour, kT0);
  EXPECT_EQ(d.heat[0][0], 4u);  // Monday, 0:00

  // Over twenty days: days, and the earlier finer counts are gone.
  d = Aggregate({Connect(a, 23, kT0), Connect(a, 23, kT0 + 19 * kDay + 5),
                 Connect(b, 23, kT0 + 19 * kDay + 9)});
  // The span of 19 days and 9 seconds is past the 14-day limit for hours, and day 0 up to day 19
  // makes 20 buckets.
  ASSERT_EQ(d.bucket, Bucket::kDay);
  ASSERT_EQ(d.timeline.size(), 20u);
  EXPECT_EQ(d.timeline[19].connections, 2u);
  EXPECT_EQ(d.timeline[19].sources, 2u);
  ASSERT_EQ(d.new_sources.size(), 2u);  // listed only for the days with new sources
  EXPECT_EQ(d.new_sources[0].start, kT0);
  EXPECT_EQ(d.new_sources[1].start, kT0 + 19 * kDay);
  // Address b alone: a came back on day 19 but was new on day 0.
  EXPECT_EQ(d.new_sources[1].sources, 1u);
}

TEST(ReportNetworks, GroupsSourcesByTheirFirstThreeOctets) {
  EXPECT_EQ(NetworkOf(Ip(10, 1, 2, 255)), Ip(10, 1, 2, 0));
  ReportData d =
      Aggregate({Connect(Ip(10, 1, 2, 3), 23, kT0), Connect(Ip(10, 1, 2, 200), 23, kT0),
                 Connect(Ip(10, 1, 2, 200), 23, kT0 + 1), Connect(Ip(10, 1, 3, 3), 23, kT0),
                 Connect(Ip(10, 1, 3, 3), 23, kT0 + 1), Connect(Ip(10, 1, 3, 3), 23, kT0 + 2),
                 Connect(Ip(11, 1, 2, 3), 23, kT0)},
                {}, 2);
  EXPECT_EQ(d.sources, 4u);
  EXPECT_EQ(d.networks, 3u);
  ASSERT_EQ(d.top_networks.size(), 2u);
  // 3 connections each: the lower network first.
  EXPECT_EQ(d.top_networks[0].network, Ip(10, 1, 2, 0));
  EXPECT_EQ(d.top_networks[0].sources, 2u);
  EXPECT_EQ(d.top_networks[1].network, Ip(10, 1, 3, 0));
  EXPECT_EQ(d.top_networks[1].sources, 1u);
  ASSERT_EQ(d.top_sources.size(), 2u);
  EXPECT_EQ(d.top_sources[0].address, Ip(10, 1, 3, 3));
}

// A source's connections, at these seconds after kT0, to these ports.
std::vector<Visit> Series(std::uint32_t address,
                          std::vector<std::pair<LocalSeconds, std::uint16_t>> hits) {
  std::vector<Visit> v;
  for (auto [t, port] : hits) v.push_back(Connect(address, port, kT0 + t));
  return v;
}

// The edges checked here: five different ports within 60 seconds, both ends counted, make a
// scanner; ten connections to one port make a repeater; a source that meets both is a scanner;
// anything else is other.
TEST(ReportBehaviour, RulesAtTheirEdges) {
  const std::uint32_t s = Ip(198, 51, 100, 7);
  std::vector<std::pair<LocalSeconds, std::uint16_t>> ten_on_one, nine_on_one, ten_on_two;
  for (LocalSeconds i = 0; i < 10; ++i) ten_on_one.push_back({i * 100, 22});
  nine_on_one.assign(ten_on_one.begin(), ten_on_one.end() - 1);
  // Ports 22 and 23 take turns, so each gets 5 of the 10 connections.
  for (LocalSeconds i = 0; i < 10; ++i)
    ten_on_two.push_back({i * 100, static_cast<std::uint16_t>(22 + i % 2)});
  std::vector<std::pair<LocalSeconds, std::uint16_t>> many_then_hammer;
  for (std::uint16_t p = 1; p <= 12; ++p)
    many_then_hammer.push_back({p * 1000, p});  // slow: no scan
  // Port 12 was hit once at 12000 s, so 9 more make 10. It is the source's twelfth port, past the
  // ten that a row lists, and its count must still be kept.
  for (LocalSeconds i = 0; i < 9; ++i)
    many_then_hammer.push_back({20000 + i * 100, 12});  // 10 on port 12
  // The 60 seconds may begin at a later hit: with hits at 0, 10, 20, 30, 61 and 62 s, the first
  // five span 61 s and fail, but the last five run from 10 to 62 s and pass. Repeated hits on one
  // port add nothing to the scanner rule: 6 hits on 4 ports stay other.
  const struct {
    const char* name;
    std::vector<std::pair<LocalSeconds, std::uint16_t>> hits;
    Behaviour behaviour;
  } cases[] = {
      {"4 ports in 10 s", {{0, 1}, {3, 2}, {6, 3}, {10, 4}}, Behaviour::kOther},
      {"5 ports in 59 s", {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {59, 5}}, Behaviour::kScanner},
      {"5 ports in 60 s", {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {60, 5}}, Behaviour::kScanner},
      {"5 ports in 61 s", {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {61, 5}}, Behaviour::kOther},
      {"5 ports in 61 s, then a 6th",
       {{0, 1}, {10, 2}, {20, 3}, {30, 4}, {61, 5}, {62, 6}},
       Behaviour::kScanner},
      {"one port again and again is one port",
       {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}},
       Behaviour::kOther},
      {"9 connections to one port", nine_on_one, Behaviour::kOther},
      {"10 connections to one port", ten_on_one, Behaviour::kRepeater},
      {"10 connections over two ports", ten_on_two, Behaviour::kOther},
      {"10 to a port past the tenth", many_then_hammer, Behaviour::kRepeater},
      {"both: a scanner",
       {{0, 1},
        {1, 1},
        {2, 1},
        {3, 1},
        {4, 1},
        {5, 1},
        {6, 1},
        {7, 1},
        {8, 1},
        {9, 1},
        {10, 2},
        {11, 3},
        {12, 4},
        {13, 5}},
       Behaviour::kScanner},
  };
  for (const auto& c : cases) {
    ReportData d = Aggregate(Series(s, c.hits));
    ASSERT_EQ(d.top_sources.size(), 1u) << c.name;
    // In the last case port 1 has its tenth connection at 9 s and the fifth port comes at 13 s, so
    // both rules hold and scanner wins.
    EXPECT_EQ(d.top_sources[0].behaviour, c.behaviour) << c.name;
  }
}

TEST(ReportPorts, CountsDistinctPortsAndSourcesPastTheTenthPort) {
  const std::uint32_t a = Ip(203, 0, 113, 1), b = Ip(203, 0, 113, 2);
  std::vector<Visit> v;
  for (std::uint16_t p = 1; p <= 30; ++p) v.push_back(Connect(a, p, kT0 + p * 1000));
  // The second round raises the connections of each port to 2 and must not add a source or a port,
  // also for ports 11 to 30, which are not in the source's list of ten.
  for (std::uint16_t p = 1; p <= 30; ++p)
    v.push_back(Connect(a, p, kT0 + 40000 + p * 1000));  // again
  // A second source for port 30 alone, so it ends with 3 connections from 2 sources.
  v.push_back(Connect(b, 30, kT0 + 90000));
  ReportData d = Aggregate(v);
  EXPECT_EQ(d.ports, 30u);
  ASSERT_EQ(d.top_sources.size(), 2u);
  EXPECT_EQ(d.top_sources[0].port_count, 30u);
  // The list holds the first ten ports, while port_count above still reaches 30.
  EXPECT_EQ(d.top_sources[0].ports, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (const PortRow& p : d.ports_top) {
    EXPECT_EQ(p.connections, p.port == 30 ? 3u : 2u) << p.port;
    EXPECT_EQ(p.sources, p.port == 30 ? 2u : 1u) << p.port;
  }
}

// A date without a time stands for its first second, or with end_of_day for its last, kT0 + 86399,
// so a period can end with a whole day.
TEST(ReportPeriod, ParsesDatesAndKeepsBothEnds) {
  const struct {
    const char* text;
    bool end_of_day;
    std::optional<LocalSeconds> value;
  } dates[] = {
      {"2026-12-21", false, kT0},
      {"2026-12-21", true, kT0 + kDay - 1},
      {"2026-12-21T08:30", false, kT0 + 8 * kHour + 30 * 60},
      {"2026-12-21 08:30:05", true, kT0 + 8 * kHour + 30 * 60 + 5},
      {"2026-02-30", false, std::nullopt},
      {"2026-12-21T24:00", false, std::nullopt},
      {"1969-12-31", false, std::nullopt},
      {"2026-12-21T08", false, std::nullopt},
      {"21.12.2026", false, std::nullopt},
      {"2026-12-21Z", false, std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(ParseIsoDateTime(c.text, c.end_of_day), c.value) << c.text;

  const std::uint32_t a = Ip(192, 0, 2, 1);
  Period p{ParseIsoDateTime("2026-12-21T01:00", false),
           ParseIsoDateTime("2026-12-21T02:00", false)};
  // The visits come at 00:59:59, 01:00:00, 02:00:00 and 02:00:01. The two on the bounds are kept,
  // and the other two count in outside_period alone.
  ReportData d = Aggregate({Connect(a, 1, kT0 + kHour - 1), Connect(a, 2, kT0 + kHour),
                            Connect(a, 3, kT0 + 2 * kHour), Connect(a, 4, kT0 + 2 * kHour + 1)},
                           p);
  EXPECT_EQ(d.connections, 2u);
  EXPECT_EQ(d.outside_period, 2u);
  EXPECT_EQ(d.period_start, p.since);
  EXPECT_EQ(d.period_end, p.until);
  ASSERT_EQ(d.top_sources.size(), 1u);
  EXPECT_EQ(d.top_sources[0].ports, (std::vector<std::uint16_t>{2, 3}));
}

// Feeds bytes to a reader in pieces of `piece` bytes.
std::vector<Visit> ReadAll(InputReader& reader, const std::string& bytes, std::size_t piece) {
  std::vector<Visit> out;
  // piece must be above 0, or i does not move. substr clips the last piece, and with no bytes the
  // loop is skipped and only Finish runs.
  for (std::size_t i = 0; i < bytes.size(); i += piece)
    reader.Feed(std::string_view(bytes).substr(i, piece), out);
  reader.Finish(out);
  return out;
}

std::string LogRecord(records::ConnectionInfo info, platform::LocalTimestamp t) {
  return platform::EncodeTextMode(records::FormatConnectRecord(info, t));
}

TEST(ReportInput, MixesLogAndJsonLinesAndCountsWhatFormsNoRecord) {
  SensorNames sensors;
  // Interned before the copies are made, so the index means the same in each of them. The log
  // reader gives this sensor to its visits, while the JSON lines name their own.
  const std::uint16_t here = sensors.Intern("here");
  const platform::LocalTimestamp t{2026, 12, 21, 1, 2, 3};
  const std::string log =
      LogRecord({{192, 0, 2, 1}, 23}, t) + "junk!" +
      platform::EncodeTextMode(records::FormatDisconnectRecord({{192, 0, 2, 1}, 23}, t)) +
      LogRecord({{192, 0, 2, 9}, 80}, t).substr(0, 20);  // torn at the end
  // Two lines form records, the first and the last. The first follows a byte order mark, which
  // must not spoil it, and the last has no line end, so nothing but Finish can tell that it is
  // complete.
  const std::string jsonl =
      "\xef\xbb\xbf{\"@timestamp\":\"2026-12-21T01:02:04+08:00\",\"event\":{\"action\":\"connect\"}"
      ","
      "\"source\":{\"ip\":\"192.0.2.1\"},\"destination\":{\"port\":23},\"observer\":{\"hostname\":"
      "\"far\"}}\n"
      "not json\n"
      "\n"
      "{\"@timestamp\":\"2026-12-21T01:02:05+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.01\"},\"destination\":{\"port\":23},\"observer\":{\"hostname\":"
      "\"far\"}}\n"
      "{\"@timestamp\":\"2026-12-21T01:02:06+08:00\",\"event\":{\"action\":\"disconnect\"},"
      "\"source\":{\"ip\":\"192.0.2.7\"},\"observer\":{\"hostname\":\"<b>\"}}";  // no line end
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
    SensorNames names = sensors;
    InputReader from_log(names, here), from_json(names, here);
    std::vector<Visit> visits = ReadAll(from_log, log, piece);
    EXPECT_EQ(from_log.Kind(), InputKind::kLog);
    EXPECT_EQ(from_log.Records(), 2u);
    EXPECT_EQ(from_log.SkippedBytes(), 5u + 20u) << piece;
    std::vector<Visit> more = ReadAll(from_json, jsonl, piece);
    EXPECT_EQ(from_json.Kind(), InputKind::kJsonLines);
    EXPECT_EQ(from_json.Records(), 2u) << piece;
    const std::size_t bad = std::string("not json\n").size() +
                            jsonl.find("{\"@timestamp\":\"2026-12-21T01:02:06") -
                            jsonl.find("{\"@timestamp\":\"2026-12-21T01:02:05");
    EXPECT_EQ(from_json.SkippedBytes(), bad) << piece;
    visits.insert(visits.end(), more.begin(), more.end());
    ReportData d = Aggregate(visits);
    EXPECT_EQ(d.connections, 2u);
    EXPECT_EQ(d.disconnects, 2u);
    EXPECT_EQ(d.sources, 1u);
    ASSERT_EQ(d.sensors.size(), 3u);
    EXPECT_EQ(names.Name(d.sensors[1].sensor), "far");
    EXPECT_EQ(d.sensors[1].sources, 1u);
    EXPECT_EQ(d.sensors[0].sources, 1u);
    ASSERT_EQ(d.top_sources.size(), 1u);
    EXPECT_EQ(d.top_sources[0].sensors.size(), 2u);
  }
}

TEST(ReportInput, JsonLinesAreReadByTheExportersRulesButNeedNoLogFields) {
  const std::string base =
      "{\"@timestamp\":\"2026-12-21T01:02:04+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.1\"},\"destination\":{\"port\":23},\"observer\":{"
      "\"hostname\":\"far\"}";
  // If from is not in the line, replace throws, so a case can't pass on an unchanged line by
  // mistake.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string line = base + "}";
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  const struct {
    std::string line;
    bool read;
  } cases[] = {
      {base + "}", true},
      {base + ",\"log\":{\"file\":{\"path\":\"log.log\"},\"offset\":7}}", true},
      // log.* that are there are checked all the same.
      {base + ",\"log\":{\"file\":{\"path\":\"\"},\"offset\":7}}", false},
      {base + ",\"log\":{\"offset\":-7}}", false},
      // As the exporter refuses them: no fraction, port 0, a leading zero,
      // an action of its own, a field twice.
      {with("04+08:00", "04.5+08:00"), false},
      {with("\"port\":23", "\"port\":0"), false},
      {with("192.0.2.1", "192.0.2.01"), false},
      {with("\"connect\"", "\"Connect\""), false},
      {with("\"hostname\":\"far\"", "\"hostname\":\"far\",\"hostname\":\"near\""), false},
      // A scan record is no visit.
      {with("\"connect\"", "\"scan\""), false},
  };
  for (const auto& c : cases) {
    SensorNames sensors;
    Visit v;
    EXPECT_EQ(ParseEventLine(c.line, sensors, v), c.read) << c.line;
  }
  // The local reading of the time, whatever its offset.
  SensorNames sensors;
  Visit v;
  ASSERT_TRUE(ParseEventLine(with("+08:00", "-05:00"), sensors, v));
  EXPECT_EQ(v.time, ToLocalSeconds({2026, 12, 21, 1, 2, 4}));
  EXPECT_EQ(sensors.Name(v.sensor), "far");
  EXPECT_EQ(v.port, 23);
}

TEST(ReportScans, CountedApartFromTheVisitsAndTheOverflowUnderNoAddress) {
  using exporter::kOverflowLine;
  using exporter::kScanLine;
  auto with = [](std::string line, std::string_view from, std::string_view to) {
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  // The same source again later on other ports (two ranges join, one
  // stays apart), a second source, an overflow record, a visit from the
  // first source, and a scan line the exporter refuses.
  const std::string again =
      with(with(with(with(with(kScanLine, "[20,21,22,80,443,444]", "[23,24,8080]"), "\"port\":20",
                          "\"port\":23"),
                     "\"probes\":18", "\"probes\":3"),
                "\"kind\":[\"syn\",\"fin\"]", "\"kind\":[\"xmas\"]"),
           "\"last\":\"2026-12-21T02:16:44+08:00\"", "\"last\":\"2026-12-21T03:00:00+08:00\"");
  // A copy from another address and sensor; its ports and probes stay the same as in the first
  // line.
  const std::string other = with(with(kScanLine, "\"ip\":\"192.0.2.2\"", "\"ip\":\"198.51.100.9\""),
                                 "\"hostname\":\"s1\"", "\"hostname\":\"s2\"");
  const std::string visit =
      "{\"@timestamp\":\"2026-12-21T02:17:00+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.2\"},\"destination\":{\"port\":22},\"observer\":{"
      "\"hostname\":\"s1\"}}";
  const std::string refused = with(kScanLine, "\"verified\":false", "\"verified\":true");
  // Six lines: three scans from two addresses, an overflow record, a visit and a refused line,
  // which make 5 records.
  const std::string input = kScanLine + "\n" + again + "\n" + other + "\n" + kOverflowLine + "\n" +
                            visit + "\n" + refused + "\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
    SensorNames sensors;
    InputReader reader(sensors, sensors.Intern("here"));
    std::vector<Visit> visits;
    std::vector<ScanRecord> scans;
    // The reader keeps scan records in its own list until they are taken. Clearing it after each
    // Feed prevents the same record from being added again in the next round.
    for (std::size_t i = 0; i < input.size(); i += piece) {
      reader.Feed(std::string_view(input).substr(i, piece), visits);
      scans.insert(scans.end(), reader.Scans().begin(), reader.Scans().end());
      reader.Scans().clear();
    }
    reader.Finish(visits);
    EXPECT_TRUE(reader.Scans().empty());
    EXPECT_EQ(reader.Records(), 5u);
    EXPECT_EQ(reader.SkippedBytes(), refused.size() + 1) << piece;
    ASSERT_EQ(visits.size(), 1u);
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0].first, ToLocalSeconds({2026, 12, 21, 2, 16, 39}));
    EXPECT_EQ(scans[0].last, ToLocalSeconds({2026, 12, 21, 2, 16, 44}));

    Aggregator a(Period{});
    // Visits and scans go in through separate overloads of Add and are counted apart: the scans
    // from the visit's own address add nothing to connections, sources or ports.
    a.Add(visits);
    a.Add(scans);
    const ReportData d = a.Finish(20);
    // The visit alone is a connection and a source.
    EXPECT_EQ(d.connections, 1u);
    EXPECT_EQ(d.sources, 1u);
    EXPECT_EQ(d.ports, 1u);
    const ScanData& sc = d.scans;
    EXPECT_EQ(sc.records, 4u);
    // The overflow record adds its 9000 probes to the total as well as to its own figure; its 700
    // sources stay out of sc.sources, as they have no addresses to tell apart.
    EXPECT_EQ(sc.probes, 18u + 3u + 18u + 9000u);
    EXPECT_EQ(sc.sources, 2u);
    EXPECT_EQ(sc.overflow_records, 1u);
    EXPECT_EQ(sc.overflow_sources, 700u);
    EXPECT_EQ(sc.overflow_probes, 9000u);
    EXPECT_EQ(sc.kinds[0], 3u);  // syn
    EXPECT_EQ(sc.kinds[1], 2u);  // fin
    EXPECT_EQ(sc.kinds[3], 1u);  // xmas
    EXPECT_EQ(sc.ports, 9u);     // 20-24, 80, 443, 444, 8080
    ASSERT_GE(sc.ports_top.size(), 3u);
    EXPECT_EQ(sc.ports_top[0].port, 20u);
    // The second record of the first source lists 23, 24 and 8080, so port 20 counts in the other
    // three records, the overflow one among them.
    EXPECT_EQ(sc.ports_top[0].records, 3u);
    ASSERT_EQ(sc.top_sources.size(), 2u);
    const ScanSourceRow& top = sc.top_sources[0];
    EXPECT_EQ(top.address, records::Ipv4Address(Ip(192, 0, 2, 2)));
    EXPECT_EQ(top.records, 2u);
    EXPECT_EQ(top.probes, 21u);
    // Bits 0, 1 and 3, with the same numbering as sc.kinds: syn and fin from the first record,
    // xmas from the second.
    EXPECT_EQ(top.kinds, 0b1011);
    // 20-22 and 23-24 touch and become 20-24; 8080 stands apart. The lengths 5 + 1 + 2 + 1 give
    // the port_count of 9.
    EXPECT_EQ(top.ports, (std::vector<PortRange>{{20, 24}, {80, 80}, {443, 444}, {8080, 8080}}));
    EXPECT_EQ(top.port_count, 9u);
    EXPECT_FALSE(top.ports_cut);
    EXPECT_EQ(top.last, ToLocalSeconds({2026, 12, 21, 3, 0, 0}));
    EXPECT_EQ(sc.top_sources[1].address, records::Ipv4Address(Ip(198, 51, 100, 9)));
    EXPECT_EQ(sensors.Name(sc.top_sources[1].sensors.at(0)), "s2");

    // --since/--until take a scan by its first probe.
    Aggregator later(Period{ToLocalSeconds({2026, 12, 21, 2, 17, 0}), std::nullopt});
    // The bound is 02:17:00 and the scans began earlier, so all 4 fall outside, even the one that
    // goes on until 03:00:00.
    later.Add(scans);
    const ReportData l = later.Finish(20);
    EXPECT_EQ(l.scans.records, 0u);
    EXPECT_EQ(l.outside_period, 4u);
  }
}

TEST(ReportScans, AnIpv6ScannerIsCountedAndShownAndNoiseIsOneLine) {
  SensorNames sensors;
  ScanTally tally;
  for (const std::string& line :
       {exporter::kScanLine6, exporter::kScanLine6, exporter::kIcmpLine, exporter::kNoiseLine}) {
    Visit visit;
    ScanRecord scan;
    // Noise reads as a scan line too; it is the tally that sets it apart.
    ASSERT_EQ(ReadEventLine(line, sensors, visit, scan), LineKind::kScan) << line;
    tally.Add(scan);
  }
  // The report has no visits; its scan part is replaced with the figures of the separate tally,
  // which RenderPage then shows.
  ReportData d = Aggregate({});
  d.scans = tally.Finish(10);
  const ScanData& sc = d.scans;
  // Noise stays out of every scan figure.
  EXPECT_EQ(sc.records, 3u);
  EXPECT_EQ(sc.probes, 38u);
  EXPECT_EQ(sc.sources, 2u);
  EXPECT_EQ(sc.ports, 6u);
  EXPECT_EQ(sc.noise_records, 1u);
  EXPECT_EQ(sc.noise_sources, 1986u);
  EXPECT_EQ(sc.noise_probes, 2100u);
  ASSERT_EQ(sc.top_sources.size(), 2u);
  EXPECT_EQ(sc.top_sources[0].address, *records::ParseIpAddress("2001:db8::2"));
  EXPECT_EQ(sc.top_sources[0].records, 2u);
  // The line came twice, and its six ports still count once.
  EXPECT_EQ(sc.top_sources[0].port_count, 6u);
  EXPECT_EQ(sc.top_sources[1].port_count, 0u);  // echo and timestamp requests
  const std::string page = RenderPage(d, sensors, PageInfo{});
  EXPECT_NE(page.find("<tr><td>2001:db8::2</td>"), std::string::npos);
  EXPECT_NE(page.find("background noise"), std::string::npos);
  EXPECT_NE(page.find("udp"), std::string::npos);
}

TEST(ReportScans, PortRangesJoinAndStayBounded) {
  // Neighbouring ports join into one range with both ends included. Ports 65534 and 65535 check
  // the end where adding 1 no longer fits in 16 bits.
  std::vector<PortRange> kept = PortRanges(std::vector<std::uint16_t>{0, 1, 2, 5, 65534, 65535});
  EXPECT_EQ(kept, (std::vector<PortRange>{{0, 2}, {5, 5}, {65534, 65535}}));
  // 0-2, 3-4, 5 and 6-9 follow on from each other and become 0-9. The result is false here, with 2
  // ranges left and a limit of 16.
  EXPECT_FALSE(MergeRanges(kept, {{3, 4}, {6, 9}}, 16));
  EXPECT_EQ(kept, (std::vector<PortRange>{{0, 9}, {65534, 65535}}));
  // A source that probes every other port keeps its lowest ranges only.
  ScanTally tally;
  ScanRecord r;
  r.address = records::Ipv4Address(Ip(203, 0, 113, 5));
  r.probes = 1;
  r.sources = 1;
  r.kinds = 1;
  // The counter is wider than a port: a 16-bit one would wrap from 65534 to 0 and the loop would
  // not end.
  for (std::uint32_t p = 0; p < 65536; p += 2) {
    const auto port = static_cast<std::uint16_t>(p);
    r.ports.emplace_back(port, port);
  }
  tally.Add(r);
  // The same record again raises records to 2 but adds no port, so the count stays at 65536 / 2 =
  // 32768.
  tally.Add(r);
  const ScanData d = tally.Finish(10);
  EXPECT_EQ(d.ports, 32768u);
  ASSERT_EQ(d.top_sources.size(), 1u);
  EXPECT_TRUE(d.top_sources[0].ports_cut);
  EXPECT_EQ(d.top_sources[0].ports.size(), ScanTally::kRangesKept);
  // The lowest ranges are ports 0, 2, 4 and so on, so the sixteenth and last one kept is port 30.
  EXPECT_EQ(d.top_sources[0].ports.back(), (PortRange{30, 30}));
  EXPECT_EQ(d.top_sources[0].records, 2u);
  EXPECT_EQ(d.ports_top.size(), ScanTally::kPortsShown);
}

TEST(ReportInput, AnEmptyInputHasNoKindAndNoRecords) {
  SensorNames sensors;
  InputReader reader(sensors, sensors.Intern("here"));
  // With no bytes to judge by, the kind stays kAuto.
  EXPECT_TRUE(ReadAll(reader, "", 1).empty());
  EXPECT_EQ(reader.Kind(), InputKind::kAuto);
  InputReader blank(sensors, 0);
  EXPECT_TRUE(ReadAll(blank, "\r\n\r\n", 1).empty());
  EXPECT_EQ(blank.SkippedBytes(), 4u);
}

// Markup goes in by three ways: a sensor name, the title and the name of an input.
TEST(ReportPage, EscapesInputAndSaysWhenThereWereNoVisits) {
  SensorNames sensors;
  const std::uint16_t evil = sensors.Intern("<script>alert(1)</script>\"'&");
  ReportData d = Aggregate({Connect(Ip(192, 0, 2, 1), 23, kT0, evil),
                            Connect(Ip(192, 0, 2, 1), 23, kT0, sensors.Intern("b"))});
  PageInfo info;
  info.title = "<i>t</i>";
  info.inputs.push_back({"</code><script>", InputKind::kJsonLines, 1, 0});
  const std::string page = RenderPage(d, sensors, info);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("<i>t"), std::string::npos);
  EXPECT_EQ(page.find("</code><script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"), std::string::npos);
  EXPECT_NE(page.find("\\u003cscript\\u003ealert(1)"), std::string::npos);  // in the data block
  EXPECT_EQ(page.find("no-visits"), std::string::npos);

  // Without visits the page must show its message instead of charts, and no figure may come from
  // dividing zero by zero.
  const std::string empty = RenderPage(Aggregate({}), sensors, PageInfo{});
  EXPECT_NE(empty.find("There were no visits"), std::string::npos);
  EXPECT_EQ(empty.find("<svg"), std::string::npos);
  EXPECT_EQ(empty.find("NaN"), std::string::npos);
  EXPECT_EQ(empty.find("nan"), std::string::npos);
}

TEST(ReportPage, StaysUnderTwoMegabytesWithEveryPartAtItsBound) {
  // The longest page there can be: the most buckets a timeline has (months
  // over a century), every table full, every count at its largest, every
  // name at its longest in the characters that escape the longest.
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  SensorNames sensors;
  for (int i = 0; sensors.Count() < SensorNames::kMaxNamed; ++i) {
    sensors.Intern(std::string(100, i % 2 ? '"' : '<') + std::to_string(i));
  }
  // One name more than can be kept apart, so the page also has to show the row for the others.
  sensors.Intern("one more");
  ASSERT_TRUE(sensors.HasOthers());
  ReportData d;
  d.connections = d.disconnects = d.sources = d.networks = d.ports = d.outside_period = kMost;
  d.period_start = 0;
  d.period_end = DaysFromCivil(2070, 1, 1) * kDay;
  d.busiest_hour = 0;
  d.busiest_hour_connections = kMost;
  // The 100 years are 36525 days, exactly the limit for months; one second more would pick years
  // and far fewer buckets.
  d.bucket = d.new_sources_bucket = ChooseBucket(*d.period_end - *d.period_start);
  ASSERT_EQ(d.bucket, Bucket::kMonth);
  for (std::int64_t b = BucketOf(d.bucket, *d.period_start); b <= BucketOf(d.bucket, *d.period_end);
       ++b) {
    d.timeline.push_back({BucketStart(d.bucket, b), kMost, kMost});
  }
  // 100 years of 12 months, and January 2070, in which the period ends.
  ASSERT_EQ(d.timeline.size(), 1201u);
  d.new_sources = d.timeline;
  for (auto& day : d.heat) day.fill(kMost);
  d.ports_top.assign(Aggregator::kPortsShown, {65535, kMost, kMost});
  d.other_ports = {65535, kMost, kMost};
  SourceRow source{0xffffffffu,
                   kMost,
                   d.timeline.back().start,
                   d.timeline.back().start,
                   65535,
                   std::vector<std::uint16_t>(kFirstPortsKept, 65535),
                   {},
                   Behaviour::kRepeater};
  for (std::uint16_t s = 0; s <= SensorNames::kOthers; ++s) {
    source.sensors.push_back(s);
    d.sensors.push_back({s, kMost, kMost, kMost, 0, d.timeline.back().start});
  }
  d.top_sources.assign(kMaxTop, source);
  d.top_networks.assign(kMaxTop, {0xffffff00u, kMost, kMost});
  d.scanners = d.repeaters = d.others = {kMost, kMost};
  ScanData& sc = d.scans;
  sc.records = sc.probes = sc.sources = sc.ports = kMost;
  sc.overflow_records = sc.overflow_sources = sc.overflow_probes = kMost;
  sc.kinds.fill(kMost);
  sc.ports_top.assign(ScanTally::kPortsShown, {65535, kMost});
  ScanSourceRow scanner;
  // The widest address text.
  scanner.address.v6 = true;
  // With no zero bytes no group can be shortened: 8 groups of 4 digits and 7 colons, 39
  // characters.
  scanner.address.bytes.fill(0xff);
  scanner.records = scanner.probes = kMost;
  scanner.first = scanner.last = d.timeline.back().start;
  scanner.kinds = 0xff;
  scanner.port_count = 0xffffffffu;
  scanner.ports_cut = true;
  scanner.ports.assign(ScanTally::kRangesKept, {65534, 65535});
  scanner.sensors = source.sensors;
  sc.top_sources.assign(ScanTally::kSourcesShown, scanner);
  PageInfo info;
  // Far more than the whole page may hold, at 6 bytes for each escaped quote, so the test also
  // proves that a long title is cut.
  info.title = std::string(1 << 20, '"');
  info.inputs.assign(1000, {std::string(1000, '"'), InputKind::kJsonLines, kMost, kMost});
  info.made_at = "2026-12-21 00:00:00";
  info.since = d.period_start;
  info.until = d.period_end;
  const std::string page = RenderPage(d, sensors, info);
  EXPECT_NE(page.find("Scans (unverified sources)"), std::string::npos);
  EXPECT_LT(page.size(), 2'000'000u);
}

}  // namespace
}  // namespace varnholt::report
