// Reading a logged packet's headers into a probe, and the scan kind that
// its flags tell.
#include "scan/probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace varnholt::scan {
namespace {

using namespace tcp_flag;

// An IPv4 header (ihl words) and a TCP header with options, as a scanner
// sends them.
std::vector<std::uint8_t> Packet(std::uint8_t flags, std::uint16_t port = 23,
                                 std::uint16_t window = 1024, std::size_t option_bytes = 0,
                                 std::uint8_t ihl = 5) {
  std::vector<std::uint8_t> p(ihl * 4u, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[9] = 6;
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 2;
  p[16] = 192, p[17] = 0, p[18] = 2, p[19] = 1;
  std::vector<std::uint8_t> tcp(20 + option_bytes, 0);
  tcp[0] = 0x9c, tcp[1] = 0x40;
  tcp[2] = static_cast<std::uint8_t>(port >> 8), tcp[3] = static_cast<std::uint8_t>(port);
  tcp[12] = static_cast<std::uint8_t>(((20 + option_bytes) / 4) << 4);
  tcp[13] = flags;
  tcp[14] = static_cast<std::uint8_t>(window >> 8), tcp[15] = static_cast<std::uint8_t>(window);
  p.insert(p.end(), tcp.begin(), tcp.end());
  return p;
}

TEST(ScanKind, FlagsTellTheScan) {
  const struct {
    std::uint8_t flags;
    std::uint16_t window;
    std::size_t options;
    ScanKind kind;
  } cases[] = {
      {kSyn, 1024, 4, ScanKind::kSyn},             // nmap -sS: a maximum segment size
      {kSyn, 65535, 20, ScanKind::kSyn},           // an ordinary stack's SYN
      {kSyn | kEce | kCwr, 3, 12, ScanKind::kOs},  // nmap's ECN probe
      {kSyn | kEce, 1024, 0, ScanKind::kSyn},
      {kFin, 1024, 0, ScanKind::kFin},
      {0, 1024, 0, ScanKind::kNull},
      {kFin | kPsh | kUrg, 1024, 0, ScanKind::kXmas},
      {kFin | kAck, 1024, 0, ScanKind::kMaimon},
      {kAck, 1024, 0, ScanKind::kAck},
      {kAck, 1024, 20, ScanKind::kOs},                      // T4
      {kAck, 32768, 20, ScanKind::kOs},                     // T6
      {kAck, 29200, 12, ScanKind::kAck},                    // a late ACK of a real peer
      {0, 128, 20, ScanKind::kOs},                          // T2
      {kFin | kPsh | kUrg, 65535, 20, ScanKind::kOs},       // T7
      {kSyn | kFin | kPsh | kUrg, 256, 20, ScanKind::kOs},  // T3
      {kSyn, 1, 20, ScanKind::kOs},                         // a sequence probe
      {kSyn, 1, 0, ScanKind::kSyn},                         // the same window, no options
      {kSyn, 31337, 20, ScanKind::kOs},                     // T5
      {kSyn | kFin, 1024, 0, ScanKind::kOther},
      {kPsh | kUrg, 1024, 0, ScanKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyFlags(c.flags, c.window, c.options), c.kind)
        << "flags " << int{c.flags} << " window " << c.window << " options " << c.options;
  }
}

TEST(ScanKind, NamesAreTheRecordsWords) {
  EXPECT_EQ(KindName(ScanKind::kSyn), "syn");
  EXPECT_EQ(KindName(ScanKind::kMaimon), "maimon");
  EXPECT_EQ(KindName(ScanKind::kOs), "os");
  EXPECT_EQ(KindName(ScanKind::kOther), "other");
}

TEST(ParseProbe, ReadsSourcePortFlagsAndOptions) {
  std::vector<std::uint8_t> p = Packet(kSyn, 8080, 1, 20, 6);  // an IP option word too
  Probe probe;
  ASSERT_EQ(ParseProbe(p, probe), ParseOutcome::kProbe);
  EXPECT_EQ(probe.source, 0xc0000202u);
  EXPECT_EQ(probe.port, 8080);
  EXPECT_EQ(probe.flags, kSyn);
  EXPECT_EQ(probe.window, 1);
  EXPECT_EQ(probe.option_bytes, 20u);
  EXPECT_EQ(probe.kind, ScanKind::kOs);
}

TEST(ParseProbe, OptionsCutByTheCopyRangeCountAsFarAsCopied) {
  std::vector<std::uint8_t> p = Packet(kAck, 80, 1024, 20);
  p.resize(p.size() - 14);  // 6 bytes of options left
  Probe probe;
  ASSERT_EQ(ParseProbe(p, probe), ParseOutcome::kProbe);
  EXPECT_EQ(probe.option_bytes, 6u);
  EXPECT_EQ(probe.kind, ScanKind::kAck);  // too few to tell an OS probe
}

TEST(ParseProbe, TruncatedAndMalformedPacketsGiveTheirReason) {
  auto with = [](std::vector<std::uint8_t> p, auto change) {
    change(p);
    return p;
  };
  const std::vector<std::uint8_t> syn = Packet(kSyn);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ParseOutcome outcome;
  } cases[] = {
      {"empty", {}, ParseOutcome::kTooShort},
      {"19 bytes", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 19),
       ParseOutcome::kTooShort},
      {"IPv6", with(syn, [](auto& p) { p[0] = 0x60; }), ParseOutcome::kNotIpv4},
      {"ihl 4", with(syn, [](auto& p) { p[0] = 0x44; }), ParseOutcome::kBadHeaderLength},
      {"ihl past the bytes", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 20),
       ParseOutcome::kTcpTooShort},
      {"ihl 15 in 40 bytes", with(syn, [](auto& p) { p[0] = 0x4f; }),
       ParseOutcome::kBadHeaderLength},
      {"UDP", with(syn, [](auto& p) { p[9] = 17; }), ParseOutcome::kNotTcp},
      {"later fragment", with(syn, [](auto& p) { p[7] = 1; }), ParseOutcome::kFragment},
      {"TCP cut before the window", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 35),
       ParseOutcome::kTcpTooShort},
      {"data offset 4", with(syn, [](auto& p) { p[32] = 0x40; }), ParseOutcome::kBadTcpOffset},
  };
  for (const auto& c : cases) {
    Probe probe;
    probe.port = 7;
    EXPECT_EQ(ParseProbe(c.bytes, probe), c.outcome) << c.name;
    EXPECT_EQ(probe.port, 7) << c.name << ": nothing filled";
  }
  // The first fragment (more fragments to come, offset 0) still holds the
  // header.
  Probe probe;
  EXPECT_EQ(ParseProbe(with(syn, [](auto& p) { p[6] = 0x20; }), probe), ParseOutcome::kProbe);
  // 36 bytes reach the window: enough.
  EXPECT_EQ(ParseProbe(std::vector<std::uint8_t>(syn.begin(), syn.begin() + 36), probe),
            ParseOutcome::kProbe);
}

}  // namespace
}  // namespace varnholt::scan
