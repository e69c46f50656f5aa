// One probe: a packet that the kernel's rules handed to the watcher, read
// from its IPv4 or IPv6 header and the TCP, UDP, SCTP, ICMP or ICMPv6
// header after it, and the kind of scan it tells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "records/ip_address.h"
#include "records/scan_kinds.h"

namespace varnholt::scan {

using records::ScanKind;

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
  records::IpAddress source;
  std::uint16_t port = 0;  // destination port; none for ICMP
  bool has_port = false;
  std::uint8_t flags = 0;  // TCP only, as are window and options
  std::uint16_t window = 0;
  std::size_t option_bytes = 0;  // TCP options present (as far as they were copied)
  ScanKind kind = ScanKind::kOther;
};

enum class ParseOutcome {
  kProbe,
  kTooShort,           // not even an IP header
  kNotIp,              // neither version 4 nor 6
  kBadHeaderLength,    // an IPv4 header length below 20 or past the bytes, or a length field
                       // shorter than the header
  kOtherProtocol,      // not TCP, UDP, SCTP, ICMP or ICMPv6
  kFragment,           // a later fragment: no transport header in it
  kHeadersTooLong,     // more IPv6 extension headers than any sender needs, or cut
  kTransportTooShort,  // the transport header is cut before what is read of it
  kBadTcpOffset,       // a TCP data offset below 5 words
  kCarriesData,        // TCP data without a SYN: a connection picked up mid-stream
  kNotAProbe,          // an ICMP type or SCTP chunk that asks nothing (a reply, an abort)
};

// Reads a packet from its IP header on, as NFLOG copies it (perhaps cut to
// the copy range). Only kProbe fills probe.
ParseOutcome ParseProbe(std::span<const std::uint8_t> packet, Probe& probe);

}  // namespace varnholt::scan
