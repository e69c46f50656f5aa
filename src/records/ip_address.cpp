/*
 * Converts between address bytes and their text. Writing picks the IPv4 or IPv6 form by the v6
 * flag, while reading picks it by whether the text holds a colon. Both writers fill a small stack
 * buffer and append it once to the caller's string. The dotted quad parser serves plain IPv4 and
 * also the tail of an IPv6 text, and a failed parse comes back as an empty optional.
 */
#include "records/ip_address.h"

#include <cstddef>

namespace varnholt::records {

namespace {

// Every connect record of every export writes one: digits into a small
// buffer, appended at once.
void AppendDottedQuad(std::string& out, const std::uint8_t* octets) {
  char text[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) text[n++] = '.';
    unsigned v = octets[i];
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    // The tens digit is written whenever v has one, even when it is zero: 205 gives 2, then 20 %
    // 10 = 0, then 5.
    if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  out.append(text, n);
}

void AppendIpv6(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1];

  // The longest run of zero groups, two at least; the first of equals.
  std::size_t run_at = 8, run_size = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a single zero group never counts:
    // 1:0:0:2:0:0:0:3 ends with run_at 4 and run_size 3.
    if (j - i >= 2 && j - i > run_size) {
      run_at = i;
      run_size = j - i;
    }
    i = j;
  }

  // Eight groups of four digits and seven colons make 39 characters at most.
  char text[40];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 8;) {
    if (i == run_at) {
      text[n++] = ':';
      text[n++] = ':';
      i += run_size;
      continue;
    }
    // The run has already written both its colons, so the group right after it adds none. With no
    // run, run_at + run_size is 8, which i never reaches inside the loop.
    if (i > 0 && i != run_at + run_size) text[n++] = ':';
    unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = g >> shift & 0xf;
      // The last digit is written even when it is zero, so a lone zero group reads "0", while
      // 0x0db8 reads "db8".
      if (digit == 0 && !started && shift > 0) continue;
      started = true;
      text[n++] = kHex[digit];
    }
    ++i;
  }
  out.append(text, n);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets separated by dots, into out[0..3].
bool ParseDottedQuad(std::string_view text, std::uint8_t* out) {
  std::size_t at = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    std::size_t begin = at;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less; a fourth digit stays unread and then
    // fails as a missing dot or as leftover text.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    std::size_t digits = at - begin;
    if (digits == 0 || value > 255) return false;
    if (digits > 1 && text[begin] == '0') return false;
    out[octet] = static_cast<std::uint8_t>(value);
  }
  return at == text.size();
}

std::optional<IpAddress> ParseIpv6(std::string_view text) {
  // Longer than the longest form with leading zeros and a dotted quad
  // ("0000:" six times and "255.255.255.255") cannot be one.
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;  // groups read, a dotted quad as two
  std::size_t gap = 8;    // where "::" stands among them, 8 for none
  std::size_t at = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    at = 2;
    if (at == text.size()) return IpAddress{.bytes = {}, .v6 = true};
  } else if (text[0] == ':') {
    return std::nullopt;
  }
  while (true) {
    // One group, or a dotted quad as the last two.
    std::size_t begin = at;
    unsigned value = 0;
    // Five digits may be read so that a group of five shows as too long. The first octet of a
    // dotted quad also passes through here as hex; at its dot that value is dropped and the text
    // is read again from begin.
    while (at < text.size() && at - begin < 5) {
      int digit = HexValue(text[at]);
      if (digit < 0) break;
      value = value << 4 | static_cast<unsigned>(digit);
      ++at;
    }
    if (at < text.size() && text[at] == '.') {
      if (count > 6) return std::nullopt;
      std::uint8_t quad[4];
      if (!ParseDottedQuad(text.substr(begin), quad)) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
      groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
      break;
    }
    std::size_t digits = at - begin;
    if (digits == 0 || digits > 4 || count == 8) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (at == text.size()) break;
    if (text[at] != ':') return std::nullopt;
    ++at;
    if (at < text.size() && text[at] == ':') {
      if (gap != 8) return std::nullopt;
      gap = count;
      ++at;
      if (at == text.size()) break;
    } else if (at == text.size()) {
      return std::nullopt;  // a lone colon at the end
    }
  }
  // "::" stands for one zero group at least; without it there are eight.
  if (gap == 8 ? count != 8 : count > 7) return std::nullopt;

  IpAddress address;
  address.v6 = true;
  std::size_t zeros = 8 - count;
  // Spreads the groups over eight places: for 2001:db8::1, count is 3, gap 2 and zeros 5, so
  // places 2 to 6 are zero and groups[2] lands in place 7.
  for (std::size_t i = 0, g = 0; i < 8; ++i) {
    std::uint16_t value = 0;
    if (i >= gap && i < gap + zeros) {
      value = 0;
    } else {
      value = groups[g++];
    }
    address.bytes[2 * i] = static_cast<std::uint8_t>(value >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(value & 0xff);
  }
  return address;
}

}  // namespace

IpAddress Ipv4Address(const std::array<std::uint8_t, 4>& octets) {
  IpAddress address;
  // Bytes 4 to 15 keep their zeros, which the defaulted comparison of IpAddress relies on, since
  // it compares all sixteen.
  for (std::size_t i = 0; i < 4; ++i) address.bytes[i] = octets[i];
  return address;
}

IpAddress Ipv4Address(std::uint32_t value) {
  return Ipv4Address({static_cast<std::uint8_t>(value >> 24),
                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                      static_cast<std::uint8_t>(value)});
}

void AppendIpAddress(std::string& out, const IpAddress& address) {
  if (address.v6) {
    AppendIpv6(out, address.bytes);
  } else {
    AppendDottedQuad(out, address.bytes.data());
  }
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  IpAddress address;
  if (!ParseDottedQuad(text, address.bytes.data())) return std::nullopt;
  return address;
}

}  // namespace varnholt::records
