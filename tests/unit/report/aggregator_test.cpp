// The report's counting: the timeline, /24 grouping, the behaviour rules
// at their edges, the ports, and the period filter.
#include "report/aggregator.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "report/calendar.h"
#include "visits.h"

namespace varnholt::report {
namespace {

TEST(ReportBucket, TimelineCoversEveryBucketAndCountsASourceOncePerBucket) {
  // Two hours and a bit: minutes. Source a in minutes 0 (twice) and 2, b in 2.
  const std::uint32_t a = Ip(192, 0, 2, 1), b = Ip(192, 0, 2, 2);
  // The visits span 130 seconds, so the buckets are minutes. 125 and 130 divided by 60 both give
  // index 2, and the timeline has three rows.
  ReportData d = Aggregate({Connect(a, 23, kT0), Connect(a, 23, kT0 + 30),
                            Connect(a, 80, kT0 + 125), Connect(b, 80, kT0 + 130)});
  ASSERT_EQ(d.bucket, Bucket::kMinute);
  ASSERT_EQ(d.timeline.size(), 3u);
  EXPECT_EQ(d.timeline[0].connections, 2u);
  EXPECT_EQ(d.timeline[0].sources, 1u);
  // The minute without visits still has a row, so an index in the timeline translates directly
  // into a time.
  EXPECT_EQ(d.timeline[1].connections, 0u);
  EXPECT_EQ(d.timeline[2].connections, 2u);
  EXPECT_EQ(d.timeline[2].sources, 2u);
  EXPECT_EQ(d.busiest_hour, kT0);
  // The first index is the weekday, with Monday as 0, and the second is the hour; all four visits
  // fall into the first hour.
  EXPECT_EQ(d.heat[0][0], 4u);  // Monday, 0:00

  // Over twenty days: days, and the earlier finer counts are gone.
  d = Aggregate({Connect(a, 23, kT0), Connect(a, 23, kT0 + 19 * kDay + 5),
                 Connect(b, 23, kT0 + 19 * kDay + 9)});
  ASSERT_EQ(d.bucket, Bucket::kDay);
  // Day 0 to day 19, both included, make 20 rows, with the 18 empty days between them.
  ASSERT_EQ(d.timeline.size(), 20u);
  EXPECT_EQ(d.timeline[19].connections, 2u);
  EXPECT_EQ(d.timeline[19].sources, 2u);
  ASSERT_EQ(d.new_sources.size(), 2u);  // listed only for the days with new sources
  EXPECT_EQ(d.new_sources[0].start, kT0);
  EXPECT_EQ(d.new_sources[1].start, kT0 + 19 * kDay);
  // Both sources connect on the last day, but a was already seen on the first, so only b is new.
  EXPECT_EQ(d.new_sources[1].sources, 1u);
}

TEST(ReportNetworks, GroupsSourcesByTheirFirstThreeOctets) {
  // The last octet is set to zero, and the result stands for the whole /24.
  EXPECT_EQ(NetworkOf(Ip(10, 1, 2, 255)), Ip(10, 1, 2, 0));
  ReportData d =
      Aggregate({Connect(Ip(10, 1, 2, 3), 23, kT0), Connect(Ip(10, 1, 2, 200), 23, kT0),
                 Connect(Ip(10, 1, 2, 200), 23, kT0 + 1), Connect(Ip(10, 1, 3, 3), 23, kT0),
                 Connect(Ip(10, 1, 3, 3), 23, kT0 + 1), Connect(Ip(10, 1, 3, 3), 23, kT0 + 2),
                 Connect(Ip(11, 1, 2, 3), 23, kT0)},
                {}, 2);
  // The limit of 2 shortens the top lists only; the totals still count all four sources and three
  // networks.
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

TEST(ReportBehaviour, RulesAtTheirEdges) {
  const std::uint32_t s = Ip(198, 51, 100, 7);
  // Built 100 seconds apart: ten visits to port 22, the same without the last, and ten that
  // alternate between 22 and 23, which gives each port five and so stays below the limit of ten on
  // one port.
  std::vector<std::pair<LocalSeconds, std::uint16_t>> ten_on_one, nine_on_one, ten_on_two;
  for (LocalSeconds i = 0; i < 10; ++i) ten_on_one.push_back({i * 100, 22});
  nine_on_one.assign(ten_on_one.begin(), ten_on_one.end() - 1);
  for (LocalSeconds i = 0; i < 10; ++i)
    ten_on_two.push_back({i * 100, static_cast<std::uint16_t>(22 + i % 2)});
  // Port 12 is the twelfth port seen and so lies beyond the ten that a source row lists. It gets
  // one visit in the first loop and nine in the second, ten in all, which must still be counted.
  std::vector<std::pair<LocalSeconds, std::uint16_t>> many_then_hammer;
  for (std::uint16_t p = 1; p <= 12; ++p)
    many_then_hammer.push_back({p * 1000, p});  // slow: no scan
  for (LocalSeconds i = 0; i < 9; ++i)
    many_then_hammer.push_back({20000 + i * 100, 12});  // 10 on port 12
  // The edges are five different ports within 60 seconds, 60 included, for a scanner, and ten
  // connections to one port for a repeater. The time window slides: with a sixth port at 62, ports
  // 2 to 6 lie within 52 seconds although ports 1 to 5 took 61. Where both rules hold, scanner
  // wins.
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
    EXPECT_EQ(d.top_sources[0].behaviour, c.behaviour) << c.name;
  }
}

TEST(ReportPorts, CountsDistinctPortsAndSourcesPastTheTenthPort) {
  const std::uint32_t a = Ip(203, 0, 113, 1), b = Ip(203, 0, 113, 2);
  std::vector<Visit> v;
  // Source a goes through ports 1 to 30 twice, so the second round must raise the connections
  // without raising the number of ports or sources.
  for (std::uint16_t p = 1; p <= 30; ++p) v.push_back(Connect(a, p, kT0 + p * 1000));
  for (std::uint16_t p = 1; p <= 30; ++p)
    v.push_back(Connect(a, p, kT0 + 40000 + p * 1000));  // again
  v.push_back(Connect(b, 30, kT0 + 90000));
  ReportData d = Aggregate(v);
  EXPECT_EQ(d.ports, 30u);
  ASSERT_EQ(d.top_sources.size(), 2u);
  // The row lists only ten ports, but port_count gives the full number.
  EXPECT_EQ(d.top_sources[0].port_count, 30u);
  EXPECT_EQ(d.top_sources[0].ports, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (const PortRow& p : d.ports_top) {
    // Port 30 has two visits from a and one from b, hence 3 connections and 2 sources; the other
    // ports have two visits from a alone.
    EXPECT_EQ(p.connections, p.port == 30 ? 3u : 2u) << p.port;
    EXPECT_EQ(p.sources, p.port == 30 ? 2u : 1u) << p.port;
  }
}

TEST(ReportPeriod, KeepsBothEnds) {
  const std::uint32_t a = Ip(192, 0, 2, 1);
  // kT0 is midnight on this day, so the visits below fall at 0:59:59, 1:00:00, 2:00:00 and
  // 2:00:01. The two on the bounds are kept, and the two a second beyond them are counted as
  // outside.
  Period p{ParseIsoDateTime("2026-12-21T01:00", false),
           ParseIsoDateTime("2026-12-21T02:00", false)};
  ReportData d = Aggregate({Connect(a, 1, kT0 + kHour - 1), Connect(a, 2, kT0 + kHour),
                            Connect(a, 3, kT0 + 2 * kHour), Connect(a, 4, kT0 + 2 * kHour + 1)},
                           p);
  EXPECT_EQ(d.connections, 2u);
  EXPECT_EQ(d.outside_period, 2u);
  EXPECT_EQ(d.period_start, p.since);
  EXPECT_EQ(d.period_end, p.until);
  ASSERT_EQ(d.top_sources.size(), 1u);
  // Visits outside the period leave no trace in the source's row either: ports 1 and 4 are absent.
  EXPECT_EQ(d.top_sources[0].ports, (std::vector<std::uint16_t>{2, 3}));
}

}  // namespace
}  // namespace varnholt::report
