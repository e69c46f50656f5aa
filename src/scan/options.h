// The watcher's command line, and the operator's levers it carries: the
// ports and sources to leave out, read from text into plain values.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/outcome.h"
#include "records/ip_address.h"

namespace varnholt::scan {

// 0, 1 (reading or the rules failed while running) and 2 as every tool
// has them; the watcher's own after them.
using cli::kExitFailed;
using cli::kExitOk;
using cli::kExitUsage;
inline constexpr int kExitNotPermitted = 3;     // no CAP_NET_ADMIN
inline constexpr int kExitNoKernelSupport = 4;  // no NFLOG, or nft cannot load the rules

// The table the rules file defines, the only one the watcher touches.
inline constexpr std::string_view kTableFamily = "inet";
inline constexpr std::string_view kTableName = "varnholt_scan";

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct Cidr {
  records::IpAddress network;  // with the host bits cleared
  unsigned prefix = 32;        // up to 32 for IPv4, 128 for IPv6
  bool Contains(const records::IpAddress& address) const;
};

// "80", "8000-8100", "22,80,8000-8100": ascending or not, ports 1 to 65535.
std::optional<std::vector<PortRange>> ParsePortList(std::string_view text);
// "192.0.2.0/24", "192.0.2.7", "2001:db8::/32" or "::1"; host bits set
// beyond the prefix are refused, since they usually mean a typing slip.
std::optional<Cidr> ParseCidr(std::string_view text);
// Comma-separated CIDRs.
std::optional<std::vector<Cidr>> ParseCidrList(std::string_view text);

// What the operator leaves out.
class IgnoreList {
 public:
  IgnoreList() = default;
  IgnoreList(const std::vector<PortRange>& ports, std::vector<Cidr> sources);
  // A probe without a port (ICMP) is left out by its source only.
  bool Ignores(const records::IpAddress& source, std::optional<std::uint16_t> port) const;

 private:
  std::bitset<65536> ports_;
  std::vector<Cidr> sources_;
};

struct CommandLine {
  std::string out = "scans.jsonl";
  std::string rules = "/usr/share/varnholt/scan.nft";
  std::string config = "/etc/varnholt/config.ini";
  std::string nft = "nft";
  std::optional<std::vector<PortRange>> decoy_ports;  // instead of the config file's
  std::vector<PortRange> ignore_ports;
  std::vector<Cidr> ignore_sources;
  std::optional<std::string> sensor;
  std::uint16_t group = 2711;
  std::int64_t quiet_ms = 60000;
  std::int64_t max_scan_ms = 3600000;
  std::int64_t noise_every_ms = 600000;
  std::uint32_t threshold = 5;
  std::size_t max_sources = 4096;
  std::int64_t status_every_s = 600;
};

// Fills out from argv: what the command line asks for, or a failure with a
// one-line message.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out);

// The nft script that fills the table's sets: the decoy ports, the ports
// and the sources left out (IPv4 and IPv6 in sets of their own). Built only from parsed numbers.
// Empty when every list is empty.
std::string FormatSetElements(const std::vector<std::uint16_t>& decoy_ports,
                              const std::vector<PortRange>& ignore_ports,
                              const std::vector<Cidr>& ignore_sources);

// The decoy's ports from a config.ini text, once each and ascending (port
// 0, what an unreadable entry reads as, left out).
std::vector<std::uint16_t> DecoyPortsFromConfig(std::string_view config_text);
std::vector<std::uint16_t> ExpandPorts(const std::vector<PortRange>& ranges);

}  // namespace varnholt::scan
