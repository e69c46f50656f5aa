#include "scan/probe.h"

#include <algorithm>

namespace varnholt::scan {

namespace {

constexpr std::size_t kIpv4HeaderMin = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::uint8_t kTcp = 6, kUdp = 17, kSctp = 132, kIcmp = 1, kIcmpv6 = 58;
// IPv6 extension headers a probe may carry before its transport header.
constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragmentHeader = 44, kAuthentication = 51,
                       kDestinationOptions = 60;
constexpr int kMostExtensionHeaders = 8;
constexpr std::uint8_t kSctpInit = 1, kSctpCookieEcho = 10;
constexpr std::uint8_t kIcmpEchoRequest = 8, kIcmpTimestampRequest = 13, kIcmpMaskRequest = 17;
constexpr std::uint8_t kIcmpv6EchoRequest = 128;

// nmap's OS-detection probes as their flags and windows tell them (each
// carries TCP options; its port scans carry none, or only a maximum segment
// size): the six sequence probes, the ECN probe and T2 to T7.
struct OsProbe {
  std::uint8_t core_flags;
  std::uint16_t window;
};
constexpr OsProbe kOsProbes[] = {
    {tcp_flag::kSyn, 1},
    {tcp_flag::kSyn, 63},
    {tcp_flag::kSyn, 4},
    {tcp_flag::kSyn, 16},
    {tcp_flag::kSyn, 512},
    {tcp_flag::kSyn, 31337},
    {0, 128},
    {tcp_flag::kAck, 1024},
    {tcp_flag::kAck, 32768},
    {tcp_flag::kFin | tcp_flag::kPsh | tcp_flag::kUrg, 65535},
};
// More than a maximum segment size alone.
constexpr std::size_t kOsProbeOptions = 8;

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Where the transport header starts, which protocol it is and how long
// the transport part of the packet is on the wire (not as copied).
struct Transport {
  std::uint8_t protocol = 0;
  std::size_t offset = 0;
  std::size_t wire_length = 0;
};

ParseOutcome ReadIpv4(std::span<const std::uint8_t> packet, Probe& read, Transport& t) {
  if (packet.size() < kIpv4HeaderMin) return ParseOutcome::kTooShort;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::size_t total = Read16(packet, 2);
  if (header < kIpv4HeaderMin || header > packet.size() || total < header)
    return ParseOutcome::kBadHeaderLength;
  if ((Read16(packet, 6) & 0x1fff) != 0) return ParseOutcome::kFragment;
  read.source = records::Ipv4Address({packet[12], packet[13], packet[14], packet[15]});
  t = {packet[9], header, total - header};
  return ParseOutcome::kProbe;
}

ParseOutcome ReadIpv6(std::span<const std::uint8_t> packet, Probe& read, Transport& t) {
  if (packet.size() < kIpv6Header) return ParseOutcome::kTooShort;
  read.source.v6 = true;
  std::copy(packet.begin() + 8, packet.begin() + 24, read.source.bytes.begin());
  std::size_t left = Read16(packet, 4);  // what follows the fixed header on the wire
  std::uint8_t next = packet[6];
  std::size_t at = kIpv6Header;
  for (int headers = 0;; ++headers) {
    if (next != kHopByHop && next != kRouting && next != kFragmentHeader &&
        next != kAuthentication && next != kDestinationOptions) {
      break;
    }
    if (headers == kMostExtensionHeaders || at + 8 > packet.size())
      return ParseOutcome::kHeadersTooLong;
    std::size_t length = next == kFragmentHeader   ? 8
                         : next == kAuthentication ? (std::size_t{packet[at + 1]} + 2) * 4
                                                   : (std::size_t{packet[at + 1]} + 1) * 8;
    if (next == kFragmentHeader && (Read16(packet, at + 2) & 0xfff8) != 0)
      return ParseOutcome::kFragment;
    if (length > left) return ParseOutcome::kBadHeaderLength;
    next = packet[at];
    at += length;
    left -= length;
  }
  if (at > packet.size()) return ParseOutcome::kHeadersTooLong;
  t = {next, at, left};
  return ParseOutcome::kProbe;
}

ParseOutcome ReadTransport(std::span<const std::uint8_t> l4, const Transport& t, bool v6,
                           Probe& read) {
  switch (t.protocol) {
    case kTcp: {
      if (l4.size() < 16) return ParseOutcome::kTransportTooShort;
      const std::size_t header = static_cast<std::size_t>(l4[12] >> 4) * 4;
      if (header < kTcpHeaderMin) return ParseOutcome::kBadTcpOffset;
      read.port = Read16(l4, 2);
      read.has_port = true;
      read.flags = l4[13];
      read.window = Read16(l4, 14);
      // A probe carries no data; a packet that does and opens nothing is
      // part of a connection that conntrack met after it began.
      if (t.wire_length > header && (read.flags & tcp_flag::kSyn) == 0)
        return ParseOutcome::kCarriesData;
      // Options as far as the copy range reached: enough to tell that
      // there are some.
      read.option_bytes =
          l4.size() > kTcpHeaderMin ? std::min(l4.size(), header) - kTcpHeaderMin : 0;
      read.kind = ClassifyFlags(read.flags, read.window, read.option_bytes);
      return ParseOutcome::kProbe;
    }
    case kUdp:
      if (l4.size() < 4) return ParseOutcome::kTransportTooShort;
      read.port = Read16(l4, 2);
      read.has_port = true;
      read.kind = ScanKind::kUdp;
      return ParseOutcome::kProbe;
    case kSctp:
      // The common header (12 bytes), then the first chunk's type.
      if (l4.size() < 13) return ParseOutcome::kTransportTooShort;
      read.port = Read16(l4, 2);
      read.has_port = true;
      if (l4[12] == kSctpInit) {
        read.kind = ScanKind::kSctpInit;
      } else if (l4[12] == kSctpCookieEcho) {
        read.kind = ScanKind::kSctpCookieEcho;
      } else {
        return ParseOutcome::kNotAProbe;
      }
      return ParseOutcome::kProbe;
    case kIcmp:
    case kIcmpv6: {
      if ((t.protocol == kIcmpv6) != v6) return ParseOutcome::kOtherProtocol;
      if (l4.empty()) return ParseOutcome::kTransportTooShort;
      const std::uint8_t type = l4[0];
      if (v6 ? type == kIcmpv6EchoRequest : type == kIcmpEchoRequest) {
        read.kind = ScanKind::kIcmpEcho;
      } else if (!v6 && type == kIcmpTimestampRequest) {
        read.kind = ScanKind::kIcmpTimestamp;
      } else if (!v6 && type == kIcmpMaskRequest) {
        read.kind = ScanKind::kIcmpMask;
      } else {
        return ParseOutcome::kNotAProbe;
      }
      return ParseOutcome::kProbe;
    }
    default:
      return ParseOutcome::kOtherProtocol;
  }
}

}  // namespace

ScanKind ClassifyFlags(std::uint8_t flags, std::uint16_t window, std::size_t option_bytes) {
  using namespace tcp_flag;
  // ECE and CWR only matter for nmap's ECN probe; the six classic bits
  // decide everything else.
  const auto core = static_cast<std::uint8_t>(flags & (kFin | kSyn | kRst | kPsh | kAck | kUrg));
  const bool ecn = (flags & (kEce | kCwr)) == (kEce | kCwr);
  if (ecn && core == kSyn) return ScanKind::kOs;
  if (core == (kSyn | kFin | kPsh | kUrg)) return ScanKind::kOs;
  if (option_bytes >= kOsProbeOptions) {
    for (const OsProbe& p : kOsProbes) {
      if (p.core_flags == core && p.window == window) return ScanKind::kOs;
    }
  }
  switch (core) {
    case kSyn:
      return ScanKind::kSyn;
    case kFin:
      return ScanKind::kFin;
    case 0:
      return ScanKind::kNull;
    case kFin | kPsh | kUrg:
      return ScanKind::kXmas;
    case kFin | kAck:
      return ScanKind::kMaimon;
    case kAck:
      return ScanKind::kAck;
    default:
      return ScanKind::kOther;
  }
}

ParseOutcome ParseProbe(std::span<const std::uint8_t> packet, Probe& probe) {
  if (packet.empty()) return ParseOutcome::kTooShort;
  Probe read;
  Transport t;
  const unsigned version = packet[0] >> 4;
  ParseOutcome ip = version == 4   ? ReadIpv4(packet, read, t)
                    : version == 6 ? ReadIpv6(packet, read, t)
                                   : ParseOutcome::kNotIp;
  if (ip != ParseOutcome::kProbe) return ip;
  ParseOutcome l4 = ReadTransport(packet.subspan(t.offset), t, version == 6, read);
  if (l4 != ParseOutcome::kProbe) return l4;
  probe = read;
  return ParseOutcome::kProbe;
}

}  // namespace varnholt::scan
