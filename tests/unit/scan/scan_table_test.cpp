// Probes grouped into scans: held while the source goes on, one scan per
// source that reaches the threshold, the rest summed up as noise, and the
// table's bound under many sources.
#include "scan/scan_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnholt::scan {
namespace {

using records::ScanKindBit;

const IpAddress kA = records::Ipv4Address(0xc0000202), kB = records::Ipv4Address(0xc0000203);

// Gives both clocks of an instant from one offset: wall time, which ends up in a window's first_ms
// and last_ms, and a plain count from 0, which NextExpiry answers in. At(100) is therefore
// 1'700'000'000'100 on the wall and 100 on the other.
Instant At(std::int64_t ms) { return {1'700'000'000'000 + ms, ms}; }

// The longest scan and the noise interval are far above the default quiet time, so in a short test
// only silence or CloseAll ends a window. Tests that need another limit to strike first change
// that one.
TableLimits Limits(std::int64_t quiet_ms = 2000, std::size_t max_sources = 16,
                   std::uint32_t threshold = 5) {
  TableLimits l;
  l.quiet_ms = quiet_ms;
  l.max_scan_ms = 100000;
  l.noise_every_ms = 50000;
  l.threshold = threshold;
  l.max_sources = max_sources;
  return l;
}

TableProbe Tcp(const IpAddress& source, std::uint16_t port, ScanKind kind = ScanKind::kSyn,
               bool decoy = false) {
  return {source, port, kind, decoy};
}
TableProbe Icmp(const IpAddress& source, ScanKind kind) { return {source, std::nullopt, kind}; }

// Scans, noise and overflow are all appended to the same vector, so tests pick out one shape
// before counting. The order within a shape is kept.
std::vector<ScanWindow> Of(const std::vector<ScanWindow>& closed, ScanShape shape) {
  std::vector<ScanWindow> out;
  for (const ScanWindow& w : closed)
    if (w.shape == shape) out.push_back(w);
  return out;
}

TEST(ScanTable, ASlowScanIsOneScanWithEveryPortOnce) {
  ScanTable table(Limits(15000));
  std::vector<ScanWindow> closed;
  // nmap -T1's pace: a probe every 14 s, never quiet for the 15 s.
  const std::uint16_t ports[] = {443, 22, 80, 22, 8080, 1, 25};
  std::int64_t t = 0;
  for (std::uint16_t port : ports) {
    table.Add(Tcp(kA, port), At(t), closed);
    // Looks one millisecond before the next probe, when the source has been silent for 13999 of
    // the 15000 ms. Each probe has to restart that wait, or the scan would be split.
    table.CloseExpired(At(t + 13999), closed);
    t += 14000;
  }
  table.Add(Tcp(kA, 80, ScanKind::kFin), At(t), closed);
  EXPECT_TRUE(closed.empty());
  table.CloseExpired(At(t + 14999), closed);
  EXPECT_TRUE(closed.empty());
  // The wait ends exactly at the limit: 14999 ms of silence still holds the source, 15000 closes
  // it. The last probe came at 98000 ms, just under the 100000 ms a scan may last, so the length
  // limit does not split it.
  table.CloseExpired(At(t + 15000), closed);
  ASSERT_EQ(closed.size(), 1u);
  const ScanWindow& a = closed[0];
  EXPECT_EQ(a.shape, ScanShape::kScan);
  EXPECT_EQ(a.source, kA);
  EXPECT_EQ(a.ports.Ports(), (std::vector<std::uint16_t>{1, 22, 25, 80, 443, 8080}));
  // Ports 22 and 80 were each probed twice, so 8 probes leave 6 distinct ports. Repeats count as
  // probes but add no port.
  EXPECT_EQ(a.probes, 8u);
  EXPECT_EQ(a.kinds, ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kFin));
  EXPECT_EQ(a.first_ms, At(0).wall_ms);
  EXPECT_EQ(a.last_ms, At(t).wall_ms);
  EXPECT_EQ(table.HeldSources(), 0u);
}

TEST(ScanTable, TheWeightedThresholdTellsAScanFromNoise) {
  // The cases pin the weights from both sides. Four ports stay below 5 and five reach it, so a
  // plain port counts one, and once only. A decoy with two others passes, so it must weigh at
  // least 3. Two different ICMP kinds with two ports pass, while one kind sent twice with two
  // ports does not, so a repeated kind adds nothing.
  const struct {
    const char* name;
    std::vector<TableProbe> probes;
    std::uint32_t threshold;
    bool scan;
  } cases[] = {
      {"one SYN", {Tcp(kA, 22)}, 5, false},
      {"one ping", {Icmp(kA, ScanKind::kIcmpEcho)}, 5, false},
      {"four ports", {Tcp(kA, 1), Tcp(kA, 2), Tcp(kA, 3), Tcp(kA, 4)}, 5, false},
      {"one port many times",
       {Tcp(kA, 1), Tcp(kA, 1), Tcp(kA, 1), Tcp(kA, 1), Tcp(kA, 1)},
       5,
       false},
      {"five ports", {Tcp(kA, 1), Tcp(kA, 2), Tcp(kA, 3), Tcp(kA, 4), Tcp(kA, 5)}, 5, true},
      {"a decoy port and two others",
       {Tcp(kA, 2323, ScanKind::kSyn, true), Tcp(kA, 2), Tcp(kA, 3)},
       5,
       true},
      // nmap -sn --disable-arp-ping: echo, SYN 443, ACK 80, timestamp.
      {"a host discovery",
       {Icmp(kA, ScanKind::kIcmpEcho), Tcp(kA, 443), Tcp(kA, 80, ScanKind::kAck),
        Icmp(kA, ScanKind::kIcmpTimestamp)},
       5,
       true},
      {"the same ICMP kind twice",
       {Icmp(kA, ScanKind::kIcmpEcho), Icmp(kA, ScanKind::kIcmpEcho), Tcp(kA, 1), Tcp(kA, 2)},
       5,
       false},
      {"one SYN to a canary", {Tcp(kA, 22)}, 1, true},
      {"one ping to a canary", {Icmp(kA, ScanKind::kIcmpEcho)}, 1, true},
  };
  for (const auto& c : cases) {
    ScanTable table(Limits(2000, 16, c.threshold));
    std::vector<ScanWindow> closed;
    for (const TableProbe& p : c.probes) table.Add(p, At(0), closed);
    // Closing everything forces a verdict on the one source held. Either way a single window comes
    // out, as a scan or as the noise summary, and its probes are all counted.
    table.CloseAll(At(2000), closed);
    ASSERT_EQ(closed.size(), 1u) << c.name;
    EXPECT_EQ(closed[0].shape, c.scan ? ScanShape::kScan : ScanShape::kNoise) << c.name;
    EXPECT_EQ(closed[0].probes, c.probes.size()) << c.name;
  }
}

TEST(ScanTable, NoiseIsOneSummaryPerIntervalWithItsTopPorts) {
  ScanTable table(Limits(1000), 0, At(0).wall_ms);
  std::vector<ScanWindow> closed;
  // 300 background sources, one probe each, most to port 23, some to 22
  // and 11 others once; and one real scan among them.
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Sources 0 to 199 go to port 23, the next 89 to port 22, and the last 11 to ports 1289 to
    // 1299, one each. That makes 13 distinct ports, of which the summary keeps ten; the two busy
    // ones must be among them.
    const std::uint16_t port = i < 200 ? 23 : i < 289 ? 22 : static_cast<std::uint16_t>(1000 + i);
    table.Add(Tcp(records::Ipv4Address(0x0a000000 + i), port), At(i * 10), closed);
    table.CloseExpired(At(i * 10), closed);
  }
  // Five ports reach the threshold, so this source is written as a scan of its own and stays out
  // of the summary, which counts 300 sources and not 301.
  for (std::uint16_t port = 1; port <= 5; ++port) table.Add(Tcp(kA, port), At(3000), closed);
  table.CloseExpired(At(49999), closed);
  EXPECT_EQ(Of(closed, ScanShape::kScan).size(), 1u);
  EXPECT_TRUE(Of(closed, ScanShape::kNoise).empty()) << "not before the interval is over";
  table.CloseExpired(At(50000), closed);
  std::vector<ScanWindow> noise = Of(closed, ScanShape::kNoise);
  ASSERT_EQ(noise.size(), 1u);
  EXPECT_EQ(noise[0].sources, 300u);
  EXPECT_EQ(noise[0].probes, 300u);
  EXPECT_EQ(noise[0].ports.Size(), 10u);
  EXPECT_TRUE(noise[0].ports.Contains(22) && noise[0].ports.Contains(23));
  EXPECT_EQ(noise[0].kinds, ScanKindBit(ScanKind::kSyn));
  EXPECT_EQ(table.Counts().noise_sources, 300u);
  // A quiet interval gives no summary at all.
  closed.clear();
  table.CloseExpired(At(100000), closed);
  table.CloseAll(At(100001), closed);
  EXPECT_TRUE(closed.empty());
}

TEST(ScanTable, AScanPastItsLongestIsWrittenAndGoesOnAsANewOne) {
  TableLimits limits = Limits(5000);
  limits.max_scan_ms = 10000;
  ScanTable table(limits);
  std::vector<ScanWindow> closed;
  std::uint16_t port = 1;
  // A probe a second never leaves the 5 s of silence, so only the length limit can end the scan.
  // Ports 1 to 10 arrive at 0 s to 9 s; the probe at 10 s closes that window from within Add and
  // opens the next with port 11.
  for (std::int64_t t = 0; t <= 12000; t += 1000) table.Add(Tcp(kA, port++), At(t), closed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].probes, 10u);  // 0 s to 9 s
  table.CloseAll(At(12001), closed);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].ports.Ports(), (std::vector<std::uint16_t>{11, 12, 13}));
}

TEST(ScanTable, AFullTableFoldsTheOldestNoiseAndKeepsARealScan) {
  ScanTable table(Limits(5000, 4));
  std::vector<ScanWindow> closed;
  for (std::uint16_t port = 1; port <= 5; ++port) table.Add(Tcp(kA, port), At(0), closed);
  // A random-source flood: each source once.
  for (std::uint32_t i = 0; i < 1000; ++i) {
    table.Add(Tcp(records::Ipv4Address(0x0a000000 + i), 80), At(1), closed);
    // Probes the real scan again in the middle of the flood. Port 6 must join the first five in
    // one window, which it could not do if the scan had been pushed out.
    if (i == 500) table.Add(Tcp(kA, 6), At(2), closed);
  }
  EXPECT_LE(table.HeldSources(), 4u);
  // Folded sources go into the running noise sum and are not handed out as windows, so nothing is
  // written until the table is closed.
  EXPECT_TRUE(closed.empty());
  // The scan keeps one of the 4 places and the flood shares the other three, so 1000 - 3 sources
  // are folded. The last three join them at CloseAll, which makes the summary's 1000.
  EXPECT_EQ(table.Counts().folded_sources, 997u);
  EXPECT_EQ(table.Counts().merged_probes, 0u) << "noise makes room before anything overflows";
  table.CloseAll(At(3), closed);
  ASSERT_EQ(Of(closed, ScanShape::kScan).size(), 1u);
  EXPECT_EQ(Of(closed, ScanShape::kScan)[0].ports.Size(), 6u);
  std::vector<ScanWindow> noise = Of(closed, ScanShape::kNoise);
  ASSERT_EQ(noise.size(), 1u);
  EXPECT_EQ(noise[0].sources, 1000u);
  EXPECT_EQ(noise[0].probes, 1000u);
}

TEST(ScanTable, OverflowCountsDistinctSourcesAndTheUnionOfKinds) {
  // Two places and a threshold of 1: a single probe already makes a scan, so neither holder can be
  // folded as noise to make room.
  ScanTable table(Limits(5000, 2, 1));
  std::vector<ScanWindow> closed;
  table.Add(Tcp(kA, 1), At(0), closed);
  table.Add(Tcp(kB, 1), At(0), closed);
  // The table is full of scans: the newcomers wait in the overflow scan.
  const IpAddress c = records::Ipv4Address(0x0a000001), d = records::Ipv4Address(0x0a000002);
  table.Add(Tcp(c, 9, ScanKind::kAck), At(5), closed);
  table.Add(Tcp(c, 10, ScanKind::kFin), At(6), closed);
  table.Add(Tcp(d, 9, ScanKind::kSyn), At(7), closed);
  // A ping has no port, so it adds its kind and a probe but leaves the ports at 9 and 10. Source d
  // was already counted, so the sources stay at 2.
  table.Add(Icmp(d, ScanKind::kIcmpEcho), At(8), closed);
  EXPECT_EQ(table.HeldSources(), 2u);
  EXPECT_EQ(table.Counts().merged_probes, 4u);
  table.CloseAll(At(10), closed);
  std::vector<ScanWindow> overflow = Of(closed, ScanShape::kOverflow);
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].sources, 2u);
  EXPECT_EQ(overflow[0].probes, 4u);
  EXPECT_EQ(overflow[0].kinds, ScanKindBit(ScanKind::kAck) | ScanKindBit(ScanKind::kFin) |
                                   ScanKindBit(ScanKind::kSyn) | ScanKindBit(ScanKind::kIcmpEcho));
  EXPECT_EQ(overflow[0].ports.Ports(), (std::vector<std::uint16_t>{9, 10}));
}

TEST(ScanTable, AFullSweepKeepsEveryPort) {
  ScanTable table(Limits(2000));
  std::vector<ScanWindow> closed;
  // In a scrambled order, as masscan sends them.
  for (std::uint32_t i = 0; i < 65535; ++i) {
    // 7919 shares no factor with 65535, so the product's remainder takes each value from 0 to
    // 65534 once, and adding 1 gives each port from 1 to 65535 once. The largest product is about
    // 519 million and fits in 32 bits.
    const auto port = static_cast<std::uint16_t>(1 + (i * 7919u) % 65535u);
    table.Add(Tcp(kA, port), At(i / 100), closed);
  }
  table.CloseAll(At(1000), closed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ports.Size(), 65535u);
  EXPECT_EQ(closed[0].ports.Lowest(), 1);
  std::string ranges;
  EXPECT_TRUE(closed[0].ports.AppendRanges(ranges, 100));
  EXPECT_EQ(ranges, "1-65535");
}

TEST(ScanTable, NextExpiryIsTheLeastLatelyHeardSourcesEnd) {
  ScanTable table(Limits(3000));
  std::vector<ScanWindow> closed;
  EXPECT_EQ(table.NextExpiry(), 50000) << "the noise interval";
  table.Add(Tcp(kA, 1), At(100), closed);
  table.Add(Tcp(kB, 1), At(200), closed);
  EXPECT_EQ(table.NextExpiry(), 3100);
  // Hearing kA again moves its end from 3100 to 3300, so kB, last heard at 200, is now the first
  // to expire.
  table.Add(Tcp(kA, 2), At(300), closed);
  EXPECT_EQ(table.NextExpiry(), 3200);
}

TEST(PortSet, RangesStringAndItsBound) {
  PortSet set;
  for (std::uint16_t p : std::initializer_list<std::uint16_t>{443, 20, 22, 21, 80, 8080, 8081})
    set.Insert(p);
  EXPECT_FALSE(set.Insert(21));
  std::string out;
  EXPECT_TRUE(set.AppendRanges(out, 1000));
  EXPECT_EQ(out, "20-22,80,443,8080-8081");
  out.clear();
  // The bound of 12 is exactly the length of "20-22,80,443". The next range would not fit, so it
  // is dropped whole, with its comma, and the result is false. The string is cleared first because
  // the call appends.
  EXPECT_FALSE(set.AppendRanges(out, 12));
  EXPECT_EQ(out, "20-22,80,443") << "cut at a range boundary";
  // Past the list's limit it is a bitmap, with the same answers.
  PortSet big;
  for (std::uint32_t p = 1000; p < 1000 + 2 * PortSet::kListLimit; p += 2)
    big.Insert(static_cast<std::uint16_t>(p));
  EXPECT_EQ(big.Size(), PortSet::kListLimit);
  // One port more than the list holds, and lower than all the others. Afterwards a duplicate must
  // still be refused, Lowest must find the 7, and a copy must hold the same ports.
  EXPECT_TRUE(big.Insert(7));
  EXPECT_FALSE(big.Insert(1002));
  EXPECT_TRUE(big.Contains(1510) && !big.Contains(1511));
  EXPECT_EQ(big.Lowest(), 7);
  EXPECT_EQ(big.Ports().size(), PortSet::kListLimit + 1);
  PortSet copy = big;
  EXPECT_EQ(copy.Ports(), big.Ports());
}

TEST(SaturatingAdd, StopsAtTheTop) {
  // Only 1 is left below the top here, so a plain unsigned sum would wrap round to 3.
  EXPECT_EQ(SaturatingAdd(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(SaturatingAdd(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(SaturatingAdd(2, 3), 5u);
}

}  // namespace
}  // namespace varnholt::scan
