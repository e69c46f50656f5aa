// The report's page: what it escapes, what it says when empty, and its
// size with every part at its bound.
#include "report/page.h"

#include <gtest/gtest.h>

#include <string>

#include "report/command_line.h"
#include "visits.h"

namespace varnholt::report {
namespace {

// Renders ReportData with RenderPage and searches the page text for what must and must not be
// there. The data comes from Aggregate over a few visits or is filled by hand to its limits, and
// the SensorNames given to RenderPage must be the one whose indexes the data holds. One test puts
// markup in a sensor name, the title and an input's name, then renders a report with no visits;
// the other holds the page's length under a fixed bound.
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
  // The same name a second time, with < and > as JSON escapes in place of entities.
  EXPECT_NE(page.find("\\u003cscript\\u003ealert(1)"), std::string::npos);  // in the data block
  EXPECT_EQ(page.find("no-visits"), std::string::npos);

  const std::string empty = RenderPage(Aggregate({}), sensors, PageInfo{});
  EXPECT_NE(empty.find("There were no visits"), std::string::npos);
  EXPECT_EQ(empty.find("<svg"), std::string::npos);
  // Zero visits must not lead to a 0/0 share printed as text; both spellings are looked for.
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
    // The number keeps the names distinct, so that Count can reach kMaxNamed and end the loop.
    sensors.Intern(std::string(100, i % 2 ? '"' : '<') + std::to_string(i));
  }
  sensors.Intern("one more");
  ASSERT_TRUE(sensors.HasOthers());
  ReportData d;
  d.connections = d.disconnects = d.sources = d.networks = d.ports = d.outside_period = kMost;
  d.period_start = 0;
  // 1970 to 2070 is 36525 days, the longest period that still picks months: 100 * 12 buckets and
  // the one that holds the end make 1201.
  d.period_end = DaysFromCivil(2070, 1, 1) * kDay;
  d.busiest_hour = 0;
  d.busiest_hour_connections = kMost;
  d.bucket = d.new_sources_bucket = ChooseBucket(*d.period_end - *d.period_start);
  ASSERT_EQ(d.bucket, Bucket::kMonth);
  for (std::int64_t b = BucketOf(d.bucket, *d.period_start); b <= BucketOf(d.bucket, *d.period_end);
       ++b) {
    d.timeline.push_back({{kMost, kMost}, BucketStart(d.bucket, b)});
  }
  ASSERT_EQ(d.timeline.size(), 1201u);
  d.new_sources = d.timeline;
  for (auto& day : d.heat) day.fill(kMost);
  d.ports_top.assign(Aggregator::kPortsShown, {{kMost, kMost}, 65535});
  d.other_ports = {{kMost, kMost}, 65535};
  SourceRow source{0xffffffffu,
                   kMost,
                   d.timeline.back().start,
                   d.timeline.back().start,
                   65535,
                   std::vector<std::uint16_t>(kFirstPortsKept, 65535),
                   {},
                   Behaviour::kRepeater};
  // Up to and including kOthers, so the row for names past the limit is there too.
  for (std::uint16_t s = 0; s <= SensorNames::kOthers; ++s) {
    source.sensors.push_back(s);
    d.sensors.push_back({s, kMost, kMost, kMost, 0, d.timeline.back().start});
  }
  d.top_sources.assign(kMaxTop, source);
  d.top_networks.assign(kMaxTop, {{kMost, kMost}, 0xffffff00u});
  d.scanners = d.repeaters = d.others = {kMost, kMost};
  ScanData& sc = d.scans;
  sc.records = sc.probes = sc.sources = sc.ports = kMost;
  sc.overflow_records = sc.overflow_sources = sc.overflow_probes = kMost;
  sc.kinds.fill(kMost);
  sc.ports_top.assign(ScanTally::kPortsShown, {65535, kMost});
  ScanSourceRow scanner;
  // The widest address text.
  scanner.address.v6 = true;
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
  // 1048576 quotes would take over 6 MB as &quot;, so the bound holds only if the page shortens
  // the title. The same goes for the 1000 input names of 1000 quotes below.
  info.title = std::string(1 << 20, '"');
  info.inputs.assign(1000, {std::string(1000, '"'), InputKind::kJsonLines, kMost, kMost});
  info.made_at = "2026-12-21 00:00:00";
  info.since = d.period_start;
  info.until = d.period_end;
  const std::string page = RenderPage(d, sensors, info);
  // Shows that the scan part was rendered, so the size below includes it.
  EXPECT_NE(page.find("Scans (unverified sources)"), std::string::npos);
  EXPECT_LT(page.size(), 2'000'000u);
}

}  // namespace
}  // namespace varnholt::report
