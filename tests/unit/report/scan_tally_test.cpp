// The report's scans: counted apart from the visits, the overflow under no
// address, and the port ranges kept per source.
#include "report/scan_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/ip_address.h"
#include "report/aggregator.h"
#include "report/input_reader.h"
#include "report/page.h"
#include "scan_lines.h"
#include "visits.h"

namespace varnholt::report {
namespace {

// Lines of JSON text go through InputReader or ReadEventLine, which turn each into a Visit or a
// ScanRecord, and those go to Aggregator or straight to ScanTally, whose Finish gives the figures
// checked here. Sensor names are interned while lines are read, so the same SensorNames must serve
// later to turn an id back into text. One test builds its record by hand to reach more port ranges
// than a source may keep.
TEST(ReportScans, CountedApartFromTheVisitsAndTheOverflowUnderNoAddress) {
  using exporter::kOverflowLine;
  using exporter::kScanLine;
  // Replaces the first match only. If the text is missing, find gives npos and replace throws
  // std::out_of_range, so a changed sample line fails the test instead of passing unaltered.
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
  const std::string other = with(with(kScanLine, "\"ip\":\"192.0.2.2\"", "\"ip\":\"198.51.100.9\""),
                                 "\"hostname\":\"s1\"", "\"hostname\":\"s2\"");
  const std::string visit =
      "{\"@timestamp\":\"2026-12-21T02:17:00+08:00\",\"event\":{\"action\":\"connect\"},"
      "\"source\":{\"ip\":\"192.0.2.2\"},\"destination\":{\"port\":22},\"observer\":{"
      "\"hostname\":\"s1\"}}";
  // Differs from the accepted line in this one value, so the refusal can have no other cause.
  const std::string refused = with(kScanLine, "\"verified\":false", "\"verified\":true");
  const std::string input = kScanLine + "\n" + again + "\n" + other + "\n" + kOverflowLine + "\n" +
                            visit + "\n" + refused + "\n";
  // One byte at a time splits every line across calls, so the reader must carry unfinished lines
  // over. Pieces of up to 65536 bytes give it many lines in one call. Both must end in the same
  // figures.
  for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 16}) {
    SensorNames sensors;
    InputReader reader(sensors, sensors.Intern("here"));
    std::vector<Visit> visits;
    std::vector<ScanRecord> scans;
    for (std::size_t i = 0; i < input.size(); i += piece) {
      reader.Feed(std::string_view(input).substr(i, piece), visits);
      // Scans are taken out and cleared after each Feed, or the next round would copy the earlier
      // ones again. Visits need no such step, as Feed appends them to the caller's vector.
      scans.insert(scans.end(), reader.Scans().begin(), reader.Scans().end());
      reader.Scans().clear();
    }
    reader.Finish(visits);
    // The input ends with a newline, so Finish has no last line left to turn into a scan.
    EXPECT_TRUE(reader.Scans().empty());
    // Four scans and one visit. The refused line shows up only in the skipped bytes, with its
    // newline, hence the size plus one.
    EXPECT_EQ(reader.Records(), 5u);
    EXPECT_EQ(reader.SkippedBytes(), refused.size() + 1) << piece;
    ASSERT_EQ(visits.size(), 1u);
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0].first, ToLocalSeconds({2026, 12, 21, 2, 16, 39}));
    EXPECT_EQ(scans[0].last, ToLocalSeconds({2026, 12, 21, 2, 16, 44}));

    Aggregator a(Period{});
    a.Add(visits);
    a.Add(scans);
    const ReportData d = a.Finish(20);
    // The visit alone is a connection and a source.
    EXPECT_EQ(d.connections, 1u);
    EXPECT_EQ(d.sources, 1u);
    EXPECT_EQ(d.ports, 1u);
    const ScanData& sc = d.scans;
    EXPECT_EQ(sc.records, 4u);
    EXPECT_EQ(sc.probes, 18u + 3u + 18u + 9000u);
    // The overflow record adds its probes and its record to the totals, but its 700 sources stay
    // in a figure of their own.
    EXPECT_EQ(sc.sources, 2u);
    EXPECT_EQ(sc.overflow_records, 1u);
    EXPECT_EQ(sc.overflow_sources, 700u);
    EXPECT_EQ(sc.overflow_probes, 9000u);
    // The first line and the second source give syn and fin, the later line only xmas, so the
    // third syn comes from the overflow record.
    EXPECT_EQ(sc.kinds[0], 3u);  // syn
    EXPECT_EQ(sc.kinds[1], 2u);  // fin
    EXPECT_EQ(sc.kinds[3], 1u);  // xmas
    EXPECT_EQ(sc.ports, 9u);     // 20-24, 80, 443, 444, 8080
    ASSERT_GE(sc.ports_top.size(), 3u);
    EXPECT_EQ(sc.ports_top[0].port, 20u);
    // The later line has ports 23, 24 and 8080 only, so port 20 is counted for the first line, the
    // second source and the overflow.
    EXPECT_EQ(sc.ports_top[0].records, 3u);
    ASSERT_EQ(sc.top_sources.size(), 2u);
    const ScanSourceRow& top = sc.top_sources[0];
    EXPECT_EQ(top.address, records::Ipv4Address(Ip(192, 0, 2, 2)));
    EXPECT_EQ(top.records, 2u);
    EXPECT_EQ(top.probes, 21u);
    // One bit per kind, at the same index as in kinds: syn 1, fin 2 and xmas 8 make 0b1011,
    // gathered from both records of this source.
    EXPECT_EQ(top.kinds, 0b1011);
    // 20-22 from the first record and 23-24 from the second touch and become 20-24. That makes 5 +
    // 1 + 2 + 1 = 9 ports in four ranges.
    EXPECT_EQ(top.ports, (std::vector<PortRange>{{20, 24}, {80, 80}, {443, 444}, {8080, 8080}}));
    EXPECT_EQ(top.port_count, 9u);
    EXPECT_FALSE(top.ports_cut);
    EXPECT_EQ(top.last, ToLocalSeconds({2026, 12, 21, 3, 0, 0}));
    EXPECT_EQ(sc.top_sources[1].address, records::Ipv4Address(Ip(198, 51, 100, 9)));
    EXPECT_EQ(sensors.Name(sc.top_sources[1].sensors.at(0)), "s2");

    // --since/--until take a scan by its first probe.
    Aggregator later(Period{ToLocalSeconds({2026, 12, 21, 2, 17, 0}), std::nullopt});
    // The second record runs until 03:00:00, past the period's start at 02:17:00, yet it is left
    // out because it began before.
    later.Add(scans);
    const ReportData l = later.Finish(20);
    EXPECT_EQ(l.scans.records, 0u);
    EXPECT_EQ(l.outside_period, 4u);
  }
}

TEST(ReportScans, AnIpv6ScannerIsCountedAndShownAndNoiseIsOneLine) {
  SensorNames sensors;
  ScanTally tally;
  // The IPv6 line comes twice, so its source has two records while its 6 ports are still counted
  // once.
  for (const std::string& line :
       {exporter::kScanLine6, exporter::kScanLine6, exporter::kIcmpLine, exporter::kNoiseLine}) {
    Visit visit;
    ScanRecord scan;
    // Noise is read as a scan too. It is the tally that keeps it apart.
    ASSERT_EQ(ReadEventLine(line, sensors, visit, scan), LineKind::kScan) << line;
    tally.Add(scan);
  }
  // A report of no visits, with the scan figures put in by hand, so what the page shows of scans
  // comes from this tally alone.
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
  EXPECT_EQ(sc.top_sources[0].port_count, 6u);
  EXPECT_EQ(sc.top_sources[1].port_count, 0u);  // echo and timestamp requests
  const std::string page = RenderPage(d, sensors, PageInfo{});
  EXPECT_NE(page.find("<tr><td>2001:db8::2</td>"), std::string::npos);
  EXPECT_NE(page.find("background noise"), std::string::npos);
  EXPECT_NE(page.find("udp"), std::string::npos);
}

TEST(ReportScans, PortRangesJoinAndStayBounded) {
  std::vector<PortRange> kept = PortRanges(std::vector<std::uint16_t>{0, 1, 2, 5, 65534, 65535});
  // Both ends of the port space are in use: 65535 must not count as the neighbour of 0.
  EXPECT_EQ(kept, (std::vector<PortRange>{{0, 2}, {5, 5}, {65534, 65535}}));
  // 3-4 closes the gap between 0-2 and 5, and 6-9 touches 5, so all four become 0-9. Two ranges
  // remain, well under the limit of 16.
  EXPECT_FALSE(MergeRanges(kept, {{3, 4}, {6, 9}}, 16));
  EXPECT_EQ(kept, (std::vector<PortRange>{{0, 9}, {65534, 65535}}));
  // A source that probes every other port keeps its lowest ranges only.
  ScanTally tally;
  ScanRecord r;
  r.address = records::Ipv4Address(Ip(203, 0, 113, 5));
  r.probes = 1;
  r.sources = 1;
  r.kinds = 1;
  // The counter is wider than a port: 16 bits would wrap from 65534 to 0 and the loop would not
  // end.
  for (std::uint32_t p = 0; p < 65536; p += 2) {
    const auto port = static_cast<std::uint16_t>(p);
    r.ports.emplace_back(port, port);
  }
  tally.Add(r);
  // Adding the same ports again must neither raise the port count nor let the cut list grow.
  tally.Add(r);
  const ScanData d = tally.Finish(10);
  // The total over all sources is not cut: every even port counts, 65536 / 2.
  EXPECT_EQ(d.ports, 32768u);
  ASSERT_EQ(d.top_sources.size(), 1u);
  EXPECT_TRUE(d.top_sources[0].ports_cut);
  EXPECT_EQ(d.top_sources[0].ports.size(), ScanTally::kRangesKept);
  // The ranges kept are 0, 2, 4 and so on up to 30, which makes 16 of them.
  EXPECT_EQ(d.top_sources[0].ports.back(), (PortRange{30, 30}));
  EXPECT_EQ(d.top_sources[0].records, 2u);
  EXPECT_EQ(d.ports_top.size(), ScanTally::kPortsShown);
}

}  // namespace
}  // namespace varnholt::report
