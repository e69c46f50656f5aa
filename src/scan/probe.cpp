#include "scan/probe.h"

#include <algorithm>

namespace varnholt::scan {

namespace {

constexpr std::size_t kIpv4HeaderMin = 20;
constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::uint8_t kProtocolTcp = 6;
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

}  // namespace

std::string_view KindName(ScanKind kind) {
  switch (kind) {
    case ScanKind::kSyn:
      return "syn";
    case ScanKind::kFin:
      return "fin";
    case ScanKind::kNull:
      return "null";
    case ScanKind::kXmas:
      return "xmas";
    case ScanKind::kMaimon:
      return "maimon";
    case ScanKind::kAck:
      return "ack";
    case ScanKind::kOs:
      return "os";
    case ScanKind::kOther:
      break;
  }
  return "other";
}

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
  if (packet.size() < kIpv4HeaderMin) return ParseOutcome::kTooShort;
  if ((packet[0] >> 4) != 4) return ParseOutcome::kNotIpv4;
  const std::size_t ip_header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  if (ip_header < kIpv4HeaderMin || ip_header > packet.size())
    return ParseOutcome::kBadHeaderLength;
  if (packet[9] != kProtocolTcp) return ParseOutcome::kNotTcp;
  if ((Read16(packet, 6) & 0x1fff) != 0) return ParseOutcome::kFragment;
  std::span<const std::uint8_t> tcp = packet.subspan(ip_header);
  if (tcp.size() < 16) return ParseOutcome::kTcpTooShort;
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < kTcpHeaderMin) return ParseOutcome::kBadTcpOffset;

  Probe read;
  read.source = (std::uint32_t{packet[12]} << 24) | (std::uint32_t{packet[13]} << 16) |
                (std::uint32_t{packet[14]} << 8) | std::uint32_t{packet[15]};
  read.port = Read16(tcp, 2);
  read.flags = tcp[13];
  read.window = Read16(tcp, 14);
  // Options as far as the copy range reached: enough to tell that there
  // are some.
  read.option_bytes =
      tcp.size() > kTcpHeaderMin ? std::min(tcp.size(), tcp_header) - kTcpHeaderMin : 0;
  read.kind = ClassifyFlags(read.flags, read.window, read.option_bytes);
  probe = read;
  return ParseOutcome::kProbe;
}

}  // namespace varnholt::scan
