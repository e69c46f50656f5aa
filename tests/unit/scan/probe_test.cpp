// Reading a logged packet's headers into a probe, and the scan kind that
// its flags tell.
#include "scan/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnholt::scan {
namespace {

using namespace tcp_flag;

// Builds raw packets byte by byte and checks what ParseProbe makes of them: an outcome and, for a
// probe, its source, port, flags and scan kind. ClassifyFlags is tested alone first, since the
// kind of a TCP probe depends on its window and options as well as its flags. The builders write
// consistent lengths, and a test then breaks one thing at a time. Bytes added afterwards need
// SetLength again, while bytes cut off without it stand for a packet that was only partly copied.
void SetLength(std::vector<std::uint8_t>& p) {
  const std::size_t total = p.size();
  // The IPv4 total length, high byte first: 140 bytes give 0 and 140. IPv6 keeps its length
  // elsewhere, so this must not be used on such a packet.
  p[2] = static_cast<std::uint8_t>(total >> 8), p[3] = static_cast<std::uint8_t>(total);
}

// An IPv4 header (ihl words) and a TCP header with options, as a scanner
// sends them.
std::vector<std::uint8_t> Packet(std::uint8_t flags, std::uint16_t port = 23,
                                 std::uint16_t window = 1024, std::size_t option_bytes = 0,
                                 std::uint8_t ihl = 5) {
  // The header length counts words of 4 bytes, so 5 gives the plain 20 bytes and 6 adds one option
  // word, left zero. Checksums stay zero too, and the parser accepts the packet all the same.
  std::vector<std::uint8_t> p(ihl * 4u, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[9] = 6;
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 2;
  p[16] = 192, p[17] = 0, p[18] = 2, p[19] = 1;
  std::vector<std::uint8_t> tcp(20 + option_bytes, 0);
  tcp[0] = 0x9c, tcp[1] = 0x40;
  tcp[2] = static_cast<std::uint8_t>(port >> 8), tcp[3] = static_cast<std::uint8_t>(port);
  // The upper four bits hold the TCP header length in words, so option_bytes must be a multiple of
  // 4 and at most 40. With 20 bytes of options, 40 / 4 = 10 gives 0xa0.
  tcp[12] = static_cast<std::uint8_t>(((20 + option_bytes) / 4) << 4);
  tcp[13] = flags;
  tcp[14] = static_cast<std::uint8_t>(window >> 8), tcp[15] = static_cast<std::uint8_t>(window);
  p.insert(p.end(), tcp.begin(), tcp.end());
  // Only now is the size final. Set any earlier, the length would leave out the TCP header.
  SetLength(p);
  return p;
}

// An IPv4 packet of another protocol, its transport header as given.
std::vector<std::uint8_t> Ipv4(std::uint8_t protocol, std::vector<std::uint8_t> l4) {
  // Sized once and copied into: GCC 12's -O3 takes an insert into a
  // braced vector for an overflow.
  constexpr std::array<std::uint8_t, 20> kHead = {0x45, 0, 0,   0, 0, 0, 0,   0, 64, 0,
                                                  0,    0, 192, 0, 2, 2, 192, 0, 2,  1};
  // The fixed head is a 20-byte IPv4 header from 192.0.2.2. Its protocol is zero until it is
  // filled in below.
  std::vector<std::uint8_t> p(kHead.size() + l4.size());
  std::copy(kHead.begin(), kHead.end(), p.begin());
  p[9] = protocol;
  std::copy(l4.begin(), l4.end(), p.begin() + kHead.size());
  SetLength(p);
  return p;
}

// An IPv6 packet from 2001:db8::2, with extension headers (each 8 bytes:
// next header, length 0) before the transport header.
std::vector<std::uint8_t> Ipv6(std::uint8_t protocol, std::vector<std::uint8_t> l4,
                               std::vector<std::uint8_t> extensions = {}) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x60;
  // The fixed header names whatever follows it directly: the first extension if there is one, else
  // the transport.
  p[6] = extensions.empty() ? protocol : extensions[0];
  // The source address fills bytes 8 to 23. Bytes 12 to 22 stay zero, which gives 2001:db8::2.
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 2;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    std::vector<std::uint8_t> h(8, 0);
    // Each extension names the next and the last names the transport. For hop-by-hop and
    // destination options before TCP, the fixed header says 0, the first extension 60 and the
    // second 6.
    h[0] = i + 1 < extensions.size() ? extensions[i + 1] : protocol;
    p.insert(p.end(), h.begin(), h.end());
  }
  p.insert(p.end(), l4.begin(), l4.end());
  // The IPv6 length leaves out the fixed 40 bytes but includes the extensions, unlike the IPv4
  // total length.
  const std::size_t payload = p.size() - 40;
  p[4] = static_cast<std::uint8_t>(payload >> 8), p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

std::vector<std::uint8_t> Tcp(std::uint8_t flags, std::uint16_t port) {
  std::vector<std::uint8_t> tcp(20, 0);
  tcp[2] = static_cast<std::uint8_t>(port >> 8), tcp[3] = static_cast<std::uint8_t>(port);
  // Five words, a header of 20 bytes without options. The window stays 0.
  tcp[12] = 0x50;
  tcp[13] = flags;
  return tcp;
}

TEST(ScanKind, FlagsTellTheScan) {
  // Rows with the same flags show what else decides. A bare ACK with window 1024 is an ACK scan
  // without options but an OS probe with 20 bytes of them, and a SYN with window 1 changes in the
  // same way. SYN with ECE alone stays a SYN scan, while ECE and CWR together, with window 3 and
  // 12 bytes of options, make an OS probe.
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
      {kSyn | kFin, 1024, 0, ScanKind::kOther},
      {kPsh | kUrg, 1024, 0, ScanKind::kOther},
  };
  for (const auto& c : cases) {
    // The flags are cast to int for the message, as a uint8_t would be printed as a character.
    EXPECT_EQ(ClassifyFlags(c.flags, c.window, c.options), c.kind)
        << "flags " << int{c.flags} << " window " << c.window << " options " << c.options;
  }
}

TEST(ParseProbe, ReadsSourcePortFlagsAndOptions) {
  // With six header words TCP starts at byte 24. A parser that assumed 20 would read the option
  // word as the ports.
  std::vector<std::uint8_t> p = Packet(kSyn, 8080, 1, 20, 6);  // an IP option word too
  Probe probe;
  ASSERT_EQ(ParseProbe(p, probe), ParseOutcome::kProbe);
  EXPECT_EQ(probe.source, records::Ipv4Address(0xc0000202));
  EXPECT_EQ(probe.port, 8080);
  EXPECT_TRUE(probe.has_port);
  EXPECT_EQ(probe.flags, kSyn);
  EXPECT_EQ(probe.window, 1);
  EXPECT_EQ(probe.option_bytes, 20u);
  // The window of 1 together with 20 bytes of options makes this SYN an OS probe.
  EXPECT_EQ(probe.kind, ScanKind::kOs);
}

TEST(ParseProbe, OptionsCutByTheCopyRangeCountAsFarAsCopied) {
  std::vector<std::uint8_t> p = Packet(kAck, 80, 1024, 20);
  // The packet had 60 bytes and keeps 46, of which 40 are the two headers. The length fields still
  // speak of the whole packet, so this is a short copy and not a short packet.
  p.resize(p.size() - 14);  // 6 bytes of options left
  Probe probe;
  ASSERT_EQ(ParseProbe(p, probe), ParseOutcome::kProbe);
  EXPECT_EQ(probe.option_bytes, 6u);
  EXPECT_EQ(probe.kind, ScanKind::kAck);  // too few to tell an OS probe
}

TEST(ParseProbe, TruncatedAndMalformedPacketsGiveTheirReason) {
  // Works on a copy, so each row starts from the same intact SYN.
  auto with = [](std::vector<std::uint8_t> p, auto change) {
    change(p);
    return p;
  };
  const std::vector<std::uint8_t> syn = Packet(kSyn);
  // The SYN has 40 bytes, TCP from byte 20 on. A header length of 15 words claims 60 bytes, more
  // than there are. Cut at 20 bytes, the IP header is whole but no TCP is left. Byte 7 is the low
  // part of the fragment offset, and byte 32 holds the TCP header length, where 4 words are fewer
  // than the least 5.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ParseOutcome outcome;
  } cases[] = {
      {"empty", {}, ParseOutcome::kTooShort},
      {"19 bytes", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 19),
       ParseOutcome::kTooShort},
      {"version 5", with(syn, [](auto& p) { p[0] = 0x55; }), ParseOutcome::kNotIp},
      {"ihl 4", with(syn, [](auto& p) { p[0] = 0x44; }), ParseOutcome::kBadHeaderLength},
      {"ihl past the bytes", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 20),
       ParseOutcome::kTransportTooShort},
      {"ihl 15 in 40 bytes", with(syn, [](auto& p) { p[0] = 0x4f; }),
       ParseOutcome::kBadHeaderLength},
      {"GRE", with(syn, [](auto& p) { p[9] = 47; }), ParseOutcome::kOtherProtocol},
      {"total length below the header", with(syn, [](auto& p) { p[2] = 0, p[3] = 10; }),
       ParseOutcome::kBadHeaderLength},
      {"later fragment", with(syn, [](auto& p) { p[7] = 1; }), ParseOutcome::kFragment},
      {"TCP cut before the window", std::vector<std::uint8_t>(syn.begin(), syn.begin() + 35),
       ParseOutcome::kTransportTooShort},
      {"data offset 4", with(syn, [](auto& p) { p[32] = 0x40; }), ParseOutcome::kBadTcpOffset},
  };
  for (const auto& c : cases) {
    Probe probe;
    // A marker value: a refused packet must leave the caller's probe as it was, so 7 must still be
    // there afterwards.
    probe.port = 7;
    EXPECT_EQ(ParseProbe(c.bytes, probe), c.outcome) << c.name;
    EXPECT_EQ(probe.port, 7) << c.name << ": nothing filled";
  }
  // The first fragment (more fragments to come, offset 0) still holds the
  // header.
  Probe probe;
  // 0x20 in byte 6 is the more-fragments bit, with the offset still zero.
  EXPECT_EQ(ParseProbe(with(syn, [](auto& p) { p[6] = 0x20; }), probe), ParseOutcome::kProbe);
  // 36 bytes reach the window: enough.
  EXPECT_EQ(ParseProbe(std::vector<std::uint8_t>(syn.begin(), syn.begin() + 36), probe),
            ParseOutcome::kProbe);
}

TEST(ParseProbe, EveryProtocolAndFamilyGivesItsKind) {
  constexpr std::uint8_t kHop = 0, kDest = 60, kFrag = 44;
  std::vector<std::uint8_t> with_data = Packet(kAck | kPsh, 9000);
  // The added bytes are payload, and the length is written again so that the header counts them:
  // 40 + 100 = 140.
  with_data.resize(with_data.size() + 100);
  SetLength(with_data);
  // A SYN with payload is still taken as a probe, unlike the ACK above, so data alone does not
  // rule a packet out.
  std::vector<std::uint8_t> syn_with_data = Packet(kSyn, 9000);
  syn_with_data.resize(syn_with_data.size() + 8);
  SetLength(syn_with_data);
  // The SCTP destination port is in bytes 2 and 3, here 80. The type of the first chunk follows
  // the 12-byte common header: 1 is INIT, and the rows below use 10 for COOKIE ECHO and 6 for
  // ABORT.
  const std::vector<std::uint8_t> sctp_init = {0x9c, 0x40, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  // A protocol number counts only within its own family: ICMPv6 inside IPv4 and ICMP inside IPv6
  // are both refused. Two extension headers are followed to the transport, nine are too many. A
  // fragment header with offset zero is passed over like any other extension.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ParseOutcome outcome;
    ScanKind kind;
    bool v6;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"UDP", Ipv4(17, {0x9c, 0x40, 0, 53, 0, 8, 0, 0}), ParseOutcome::kProbe, ScanKind::kUdp,
       false, 53},
      {"SCTP INIT", Ipv4(132, sctp_init), ParseOutcome::kProbe, ScanKind::kSctpInit, false, 80},
      {"SCTP COOKIE ECHO", Ipv4(132, {0, 1, 0, 81, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0}),
       ParseOutcome::kProbe, ScanKind::kSctpCookieEcho, false, 81},
      {"SCTP ABORT", Ipv4(132, {0, 1, 0, 81, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0}),
       ParseOutcome::kNotAProbe, ScanKind::kOther, false, std::nullopt},
      {"ICMP echo", Ipv4(1, {8, 0, 0, 0}), ParseOutcome::kProbe, ScanKind::kIcmpEcho, false,
       std::nullopt},
      {"ICMP timestamp", Ipv4(1, {13, 0}), ParseOutcome::kProbe, ScanKind::kIcmpTimestamp, false,
       std::nullopt},
      {"ICMP address mask", Ipv4(1, {17, 0}), ParseOutcome::kProbe, ScanKind::kIcmpMask, false,
       std::nullopt},
      {"ICMP echo reply", Ipv4(1, {0, 0}), ParseOutcome::kNotAProbe, ScanKind::kOther, false,
       std::nullopt},
      {"ICMPv6 over IPv4", Ipv4(58, {128, 0}), ParseOutcome::kOtherProtocol, ScanKind::kOther,
       false, std::nullopt},
      {"IPv6 SYN", Ipv6(6, Tcp(kSyn, 22)), ParseOutcome::kProbe, ScanKind::kSyn, true, 22},
      {"IPv6 FIN after two extension headers", Ipv6(6, Tcp(kFin, 23), {kHop, kDest}),
       ParseOutcome::kProbe, ScanKind::kFin, true, 23},
      {"IPv6 UDP", Ipv6(17, {0, 1, 0, 161, 0, 8, 0, 0}), ParseOutcome::kProbe, ScanKind::kUdp, true,
       161},
      {"ICMPv6 echo request", Ipv6(58, {128, 0, 0, 0}), ParseOutcome::kProbe, ScanKind::kIcmpEcho,
       true, std::nullopt},
      {"ICMPv6 neighbour solicitation", Ipv6(58, {135, 0}), ParseOutcome::kNotAProbe,
       ScanKind::kOther, true, std::nullopt},
      {"ICMP over IPv6", Ipv6(1, {8, 0}), ParseOutcome::kOtherProtocol, ScanKind::kOther, true,
       std::nullopt},
      {"IPv6 first fragment", Ipv6(6, Tcp(kSyn, 22), {kFrag}), ParseOutcome::kProbe, ScanKind::kSyn,
       true, 22},
      {"nine extension headers",
       Ipv6(6, Tcp(kSyn, 22), {kDest, kDest, kDest, kDest, kDest, kDest, kDest, kDest, kDest}),
       ParseOutcome::kHeadersTooLong, ScanKind::kOther, true, std::nullopt},
      {"IPv6 cut in its header", std::vector<std::uint8_t>(39, 0x60), ParseOutcome::kTooShort,
       ScanKind::kOther, true, std::nullopt},
      {"data on a connection picked up mid-stream", with_data, ParseOutcome::kCarriesData,
       ScanKind::kOther, false, std::nullopt},
      {"a SYN with data is still a probe", syn_with_data, ParseOutcome::kProbe, ScanKind::kSyn,
       false, 9000},
  };
  for (const auto& c : cases) {
    Probe probe;
    ASSERT_EQ(ParseProbe(c.bytes, probe), c.outcome) << c.name;
    // For refused packets the kind, family and port in the table are only fillers, and nothing
    // below applies to them.
    if (c.outcome != ParseOutcome::kProbe) continue;
    EXPECT_EQ(probe.kind, c.kind) << c.name;
    EXPECT_EQ(probe.source.v6, c.v6) << c.name;
    // ICMP probes have no port, which has_port must say, since the port field alone could not tell
    // that from a port of 0.
    EXPECT_EQ(probe.has_port, c.port.has_value()) << c.name;
    if (c.port) {
      EXPECT_EQ(probe.port, *c.port) << c.name;
    }
    std::string text;
    records::AppendIpAddress(text, probe.source);
    // Both builders use a fixed source, so its text depends on the family alone. This also checks
    // that all 16 bytes of the IPv6 address were read.
    EXPECT_EQ(text, c.v6 ? "2001:db8::2" : "192.0.2.2") << c.name;
  }
  // A later IPv6 fragment holds no transport header.
  std::vector<std::uint8_t> later = Ipv6(6, Tcp(kSyn, 22), {kFrag});
  // The fragment header starts at byte 40 and its offset field at byte 42. The lowest three bits
  // of that field are not part of the offset, so 0x08 means 1, a unit of 8 bytes.
  later[40 + 3] = 0x08;  // offset 1
  Probe probe;
  EXPECT_EQ(ParseProbe(later, probe), ParseOutcome::kFragment);
}

}  // namespace
}  // namespace varnholt::scan
