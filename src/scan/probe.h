// One probe: a TCP packet that the kernel's rules handed to the watcher,
// read from its IPv4 and TCP headers, and the kind of scan its flags tell.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varnholt::scan {

// The kinds a record lists, each a bit of a set.
enum class ScanKind : std::uint8_t { kSyn, kFin, kNull, kXmas, kMaimon, kAck, kOs, kOther };
inline constexpr std::size_t kScanKinds = 8;

// "syn", "fin", "null", "xmas", "maimon", "ack", "os", "other".
std::string_view KindName(ScanKind kind);

using KindSet = std::uint8_t;
inline constexpr KindSet KindBit(ScanKind kind) {
  return static_cast<KindSet>(1u << static_cast<unsigned>(kind));
}

// TCP's flag bits as they sit in the header's 14th byte.
namespace tcp_flag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                              kUrg = 0x20, kEce = 0x40, kCwr = 0x80;
}

// What the flags say, with what else tells nmap's OS-detection probes from
// its port scans: the window size and whether the header carries options
// (nmap's NULL, ACK and Xmas port scans carry none; its OS probes do).
ScanKind ClassifyFlags(std::uint8_t flags, std::uint16_t window, std::size_t option_bytes);

struct Probe {
  std::uint32_t source = 0;  // IPv4 address, most significant byte first
  std::uint16_t port = 0;    // destination port
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::size_t option_bytes = 0;  // TCP options present (as far as they were copied)
  ScanKind kind = ScanKind::kOther;
};

enum class ParseOutcome {
  kProbe,
  kTooShort,  // not even an IPv4 header
  kNotIpv4,
  kBadHeaderLength,  // an IP header length below 20 or past the bytes
  kNotTcp,
  kFragment,      // a later fragment: no TCP header in it
  kTcpTooShort,   // the TCP header is cut before its flags and window
  kBadTcpOffset,  // a TCP data offset below 5 words
};

// Reads a packet from its IPv4 header on, as NFLOG copies it (perhaps cut
// to the copy range). Only kProbe fills probe.
ParseOutcome ParseProbe(std::span<const std::uint8_t> packet, Probe& probe);

}  // namespace varnholt::scan
