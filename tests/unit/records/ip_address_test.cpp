#include "records/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::records {
namespace {

std::string Text(const IpAddress& address) {
  std::string out;
  AppendIpAddress(out, address);
  return out;
}

IpAddress Ipv6(std::initializer_list<std::uint16_t> groups) {
  IpAddress address;
  address.v6 = true;
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    address.bytes[i++] = static_cast<std::uint8_t>(g >> 8);
    address.bytes[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return address;
}

TEST(AppendIpAddress, WritesDottedQuadsAndCanonicalIpv6) {
  struct Case {
    IpAddress address;
    const char* text;
  };
  const Case cases[] = {
      {Ipv4Address({192, 0, 2, 1}), "192.0.2.1"},
      {Ipv4Address({0, 0, 0, 0}), "0.0.0.0"},
      {Ipv4Address(0xfffffffe), "255.255.255.254"},
      {Ipv4Address({10, 100, 9, 0}), "10.100.9.0"},
      {Ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {Ipv6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Ipv6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      // Lowercase, no leading zeros.
      {Ipv6({0x2001, 0x0db8, 0, 0, 0, 0, 0x00ab, 0xCDEF}), "2001:db8::ab:cdef"},
      // One zero group alone is not shortened.
      {Ipv6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      // The longest run wins; the first of two equal runs.
      {Ipv6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {Ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {Ipv6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
      {Ipv6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // Mapped addresses stay in hex, one text for one address.
      {Ipv6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:c000:201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.address), c.text);
    auto back = ParseIpAddress(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.address) << c.text;
  }
}

TEST(ParseIpAddress, ReadsEveryTextFormOfAnAddress) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"0000:0000:0000:0000:0000:0000:255.255.255.255", "::ffff:ffff"},
  };
  for (const auto& c : cases) {
    auto address = ParseIpAddress(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    EXPECT_TRUE(address->v6);
    EXPECT_EQ(Text(*address), c.canonical) << c.text;
  }
}

TEST(ParseIpAddress, RefusesWhatIsNoAddress) {
  const char* const cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "01.2.3.4",  // a leading zero could be read as octal elsewhere
      "1.2.3.04",
      "1..2.3",
      "1.2.3.4.",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.-4",
      "1.2.3.4/24",
      "0x1.2.3.4",
      "1234.1.1.1",
      ":",
      ":::",
      ":1::",
      "1::2:",
      "1:2",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "12345::",
      "g::1",
      "fe80::1%eth0",
      "[::1]",
      "::1.2.3",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "::256.1.1.1",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1::2:3:4:5:6:1.2.3.4",
      "00000::1",
      "0000:0000:0000:0000:0000:0000:0000:0000:0",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseIpAddress(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace varnholt::records
