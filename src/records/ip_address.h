// A source address as the records carry it: IPv4, or IPv6 for the scan
// watcher's records. One formatter and one parser, so that every form,
// page and option writes and reads an address the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::records {

// IPv4 in bytes[0..3] (the rest zero), most significant byte first.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address from its four octets, or from a number whose most
// significant byte is the first octet.
IpAddress Ipv4Address(const std::array<std::uint8_t, 4>& octets);
IpAddress Ipv4Address(std::uint32_t address);

// Dotted quad ("192.0.2.1"); IPv6 in the canonical text of RFC 5952:
// lowercase hex, no leading zeros, the longest run of two or more zero
// groups (the first of equals) written "::".
void AppendIpAddress(std::string& out, const IpAddress& address);

// Strict: a dotted quad of 0 to 255 without leading zeros ("0" alone is
// fine), or IPv6 in any text form of RFC 4291 (groups of one to four hex
// digits, one "::" at most, a dotted quad as the last 32 bits). No zone
// id, no brackets, no spaces.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

}  // namespace varnholt::records
