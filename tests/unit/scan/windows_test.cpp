// Probes grouped per source and window, one closed window per scan, and the
// table's bound under many sources.
#include "scan/windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnholt::scan {
namespace {

// Probes are added to a WindowTable at made-up times, and the windows it closes are collected in a
// vector that the caller owns and the table appends to. A window can close by age through
// CloseExpired, by filling with ports during Add, or at the end through CloseAll. When the table
// is full, probes are merged into one overflow window instead of being dropped. The three numbers
// given to a table are the window length in milliseconds, the most sources held and the most ports
// per window.
constexpr std::uint32_t kA = 0xc0000202, kB = 0xc0000203;

// Wall time and the running clock differ by a large constant, so mixing them up cannot pass
// unnoticed: expiry is tested on the small values, and first_ms and last_ms on the large ones.
Instant At(std::int64_t ms) { return {1'700'000'000'000 + ms, ms}; }

TEST(WindowTable, OneWindowPerSourceWithPortsAscendingAndOnce) {
  WindowTable table({5000, 16, 1024});
  std::vector<ScanWindow> closed;
  for (std::uint16_t port : std::initializer_list<std::uint16_t>{443, 22, 80, 22, 8080, 1})
    table.Add(kA, port, ScanKind::kSyn, At(10), closed);
  table.Add(kA, 80, ScanKind::kFin, At(900), closed);
  table.Add(kB, 25, ScanKind::kXmas, At(1000), closed);
  table.CloseExpired(4999, closed);
  EXPECT_TRUE(closed.empty());
  // The window opened at 10 and ends at 10 + 5000 = 5010, the end included. The probe at 900 does
  // not extend it.
  table.CloseExpired(5010, closed);
  ASSERT_EQ(closed.size(), 1u);
  const ScanWindow& a = closed[0];
  EXPECT_EQ(a.source, kA);
  EXPECT_EQ(a.ports, (std::vector<std::uint16_t>{1, 22, 80, 443, 8080}));
  // Six syn probes and one fin probe make 7, though 22 and 80 came twice and are listed once.
  EXPECT_EQ(a.probes, 7u);
  EXPECT_EQ(a.kinds, KindBit(ScanKind::kSyn) | KindBit(ScanKind::kFin));
  EXPECT_EQ(a.first_ms, At(10).wall_ms);
  EXPECT_EQ(a.last_ms, At(900).wall_ms);
  EXPECT_FALSE(a.overflow);
  EXPECT_EQ(table.OpenWindows(), 1u);
  table.CloseExpired(6000, closed);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].source, kB);
}

TEST(WindowTable, ASourceAfterItsWindowStartsANewOne) {
  WindowTable table({2000, 16, 1024});
  std::vector<ScanWindow> closed;
  table.Add(kA, 21, ScanKind::kSyn, At(0), closed);
  table.CloseExpired(2000, closed);
  table.Add(kA, 22, ScanKind::kSyn, At(2100), closed);
  table.CloseAll(closed);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].ports, std::vector<std::uint16_t>{21});
  EXPECT_EQ(closed[1].ports, std::vector<std::uint16_t>{22});
  EXPECT_EQ(table.OpenWindows(), 0u);
}

TEST(WindowTable, AWindowFullOfPortsEndsAtOnce) {
  WindowTable table({5000, 16, 3});
  std::vector<ScanWindow> closed;
  for (std::uint16_t port = 1; port <= 7; ++port)
    table.Add(kA, port, ScanKind::kSyn, At(port), closed);
  // Seven ports at three per window give two closed windows from Add alone, with no expiry in
  // between; port 7 waits in a third until CloseAll.
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].ports, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(closed[1].ports, (std::vector<std::uint16_t>{4, 5, 6}));
  table.CloseAll(closed);
  EXPECT_EQ(closed[2].ports, std::vector<std::uint16_t>{7});
}

TEST(WindowTable, AFullTableMergesOneTimeSourcesAndKeepsARealScan) {
  WindowTable table({5000, 4, 1024});
  std::vector<ScanWindow> closed;
  // A real scan: many probes from one source, among a random-source flood
  // that fills the table with sources seen once.
  table.Add(kA, 1, ScanKind::kSyn, At(0), closed);
  table.Add(kA, 2, ScanKind::kSyn, At(0), closed);
  for (std::uint32_t i = 0; i < 100; ++i) {
    table.Add(0x0a000000 + i, 80, ScanKind::kSyn, At(1), closed);
    // This probe comes after the table has filled. Had the flood pushed kA out, port 3 would not
    // be in the same window as ports 1 and 2 below.
    if (i == 50) table.Add(kA, 3, ScanKind::kSyn, At(2), closed);
  }
  EXPECT_LE(table.OpenWindows(), 4u);
  // Merging a source moves its probe to the overflow window and does not report a closed one.
  EXPECT_TRUE(closed.empty());
  table.CloseAll(closed);
  std::uint64_t probes = 0;
  const ScanWindow* real = nullptr;
  const ScanWindow* overflow = nullptr;
  for (const ScanWindow& w : closed) {
    probes += w.probes;
    if (w.overflow)
      overflow = &w;
    else if (w.source == kA)
      real = &w;
  }
  EXPECT_EQ(probes, 103u) << "every probe is in some window";
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->ports, (std::vector<std::uint16_t>{1, 2, 3}));
  ASSERT_NE(overflow, nullptr);
  // kA takes one of the four places and three flood sources keep the others, so 100 - 3 = 97 are
  // merged. With one probe per source, the probe count is the same.
  EXPECT_EQ(overflow->sources, 97u);
  EXPECT_EQ(overflow->ports, std::vector<std::uint16_t>{80});
  EXPECT_EQ(table.Counts().merged_probes, 97u);
  EXPECT_EQ(table.Counts().merged_sources, 97u);
}

TEST(WindowTable, NoOneTimeSourceToMergeSendsTheNewcomerToOverflow) {
  WindowTable table({5000, 2, 1024});
  std::vector<ScanWindow> closed;
  for (std::uint32_t source : {kA, kB}) {
    // Two probes per source mean that neither is a one-time source, so the table has nothing it
    // may merge to make room.
    table.Add(source, 1, ScanKind::kSyn, At(0), closed);
    table.Add(source, 2, ScanKind::kSyn, At(0), closed);
  }
  table.Add(0x0a000001, 9, ScanKind::kAck, At(5), closed);
  EXPECT_EQ(table.OpenWindows(), 2u);
  EXPECT_EQ(table.Counts().merged_probes, 1u);
  // The overflow window ends as the others do, a window after it opened.
  table.CloseExpired(5000, closed);
  // At 5000 the windows opened at 0 end, but the overflow window opened at 5 and runs until 5005.
  ASSERT_EQ(closed.size(), 2u);
  table.CloseExpired(5005, closed);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_TRUE(closed[2].overflow);
  EXPECT_EQ(closed[2].kinds, KindBit(ScanKind::kAck));
}

TEST(WindowTable, OverflowPortsStopAtTheCapAndSaySo) {
  WindowTable table({5000, 1, 2});
  std::vector<ScanWindow> closed;
  for (std::uint16_t port = 1; port <= 6; ++port) {
    table.Add(0x0a000000u + port, port, ScanKind::kSyn, At(port), closed);
  }
  table.CloseAll(closed);
  const ScanWindow& overflow = closed.back();
  ASSERT_TRUE(overflow.overflow);
  // With room for one source, each newcomer displaces the one before it, so ports 1 to 5 are
  // merged and port 6 keeps its own window. The overflow window is not split at the cap of 2: it
  // keeps the first two ports, sets ports_cut and goes on counting probes.
  EXPECT_EQ(overflow.ports, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_TRUE(overflow.ports_cut);
  EXPECT_EQ(overflow.probes, 5u);
}

TEST(WindowTable, NextExpiryIsTheOldestWindowsEnd) {
  WindowTable table({3000, 16, 1024});
  std::vector<ScanWindow> closed;
  EXPECT_FALSE(table.NextExpiry());
  table.Add(kA, 1, ScanKind::kSyn, At(100), closed);
  table.Add(kB, 1, ScanKind::kSyn, At(200), closed);
  // 100 + 3000 = 3100; the window of kB would end at 3200, so the earlier one decides.
  EXPECT_EQ(table.NextExpiry(), 3100);
}

}  // namespace
}  // namespace varnholt::scan
