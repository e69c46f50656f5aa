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

namespace varnholt::scan {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // reading or the rules failed while running
inline constexpr int kExitUsage = 2;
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
  std::uint32_t network = 0;  // with the host bits cleared
  unsigned prefix = 32;
  bool Contains(std::uint32_t address) const;
};

// "80", "8000-8100", "22,80,8000-8100": ascending or not, ports 1 to 65535.
std::optional<std::vector<PortRange>> ParsePortList(std::string_view text);
// "192.0.2.0/24" or "192.0.2.7"; host bits set beyond the prefix are
// refused, since they usually mean a typing slip.
std::optional<Cidr> ParseCidr(std::string_view text);
// Comma-separated CIDRs.
std::optional<std::vector<Cidr>> ParseCidrList(std::string_view text);
// Dotted decimal.
std::string FormatAddress(std::uint32_t address);

// What the operator leaves out.
class IgnoreList {
 public:
  IgnoreList() = default;
  IgnoreList(const std::vector<PortRange>& ports, std::vector<Cidr> sources);
  bool Ignores(std::uint32_t source, std::uint16_t port) const;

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
  std::int64_t window_ms = 5000;
  std::size_t max_sources = 4096;
  std::size_t max_ports = 1024;
  std::int64_t status_every_s = 600;
};

// Fills out from argv: what the command line asks for, or a failure with a
// one-line message.
platform::Result<cli::CommandLineOutcome> ParseCommandLine(int argc, const char* const* argv,
                                                           CommandLine& out);

// The nft script that fills the table's sets: the decoy ports, the ports
// and the sources left out. Built only from parsed numbers. Empty when
// every list is empty.
std::string FormatSetElements(const std::vector<std::uint16_t>& decoy_ports,
                              const std::vector<PortRange>& ignore_ports,
                              const std::vector<Cidr>& ignore_sources);

// The decoy's ports from a config.ini text, once each and ascending (port
// 0, what an unreadable entry reads as, left out).
std::vector<std::uint16_t> DecoyPortsFromConfig(std::string_view config_text);
std::vector<std::uint16_t> ExpandPorts(const std::vector<PortRange>& ranges);

}  // namespace varnholt::scan
