// HOST:PORT is read by one parser for the collectors, the Alertmanagers and
// --metrics: each gives its reason as it is.
#include "export/sinks/destination.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::exporter {
namespace {

// The brackets around an IPv6 address only separate it from the port, so the expected host comes
// without them, while a zone such as %eth0 stays part of it. Ports 1 and 65535 are the two ends of
// the accepted range.
TEST(HostPort, ReadsNamesAddressesAndBracketedIpv6) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"collector:514", "collector", 514},
      {"10.0.0.7:1", "10.0.0.7", 1},
      {"[::1]:65535", "::1", 65535},
      {"[fe80::1%eth0]:9100", "fe80::1%eth0", 9100},
  };
  for (const Case& c : cases) {
    platform::Result<HostPort> got = ParseHostPort(c.text);
    // Stops at the first refused text, because the checks below read through the result and need a
    // value there.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(HostPort, EveryAddressGivesTheSameReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"h", "'h' names no port (HOST:PORT)"},
      {":514", "':514' names no host"},
      {"a b:1", "'a b:1': bad host name"},
      {"h:0", "'h:0': the port must be a number from 1 to 65535"},
      {"h:65536", "'h:65536': the port must be a number from 1 to 65535"},
      {"h:5a", "'h:5a': the port must be a number from 1 to 65535"},
      {"[::1", "'[::1': an IPv6 address goes in brackets, as in [::1]:514"},
      {"[::1]514", "'[::1]514' names no port (HOST:PORT)"},
      {"[a/b]:1", "'[a/b]:1': bad IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<HostPort> alone = ParseHostPort(c.text);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), c.reason);
    platform::Result<NetworkDestination> collector =
        ParseNetworkDestination(std::string("relp://") + c.text);
    ASSERT_FALSE(collector);
    EXPECT_EQ(collector.error(), c.reason);
    const std::string hosts = std::string("alertmanager://am:1,") + c.text;
    platform::Result<std::vector<http::HttpEndpoint>> alertmanagers =
        ParseAlertmanagerDestination(hosts);
    ASSERT_FALSE(alertmanagers);
    EXPECT_EQ(alertmanagers.error(), "'" + hosts + "': " + c.reason);
  }
}

TEST(Destination, NamesStandardOutputFilesAndCollectors) {
  struct Case {
    const char* text;
    bool ok;
    Destination::Kind kind;
  };
  const Case cases[] = {
      {"-", true, Destination::Kind::kStandardOutput},
      {"events.jsonl", true, Destination::Kind::kFile},
      {"/var/log/x.jsonl", true, Destination::Kind::kFile},
      {"C://odd/but/a/drive", true, Destination::Kind::kFile},
      {"udp://127.0.0.1:514", true, Destination::Kind::kNetwork},
      {"tcp://collector:601", true, Destination::Kind::kNetwork},
      {"relp://[::1]:2514", true, Destination::Kind::kNetwork},
      {"", false, Destination::Kind::kFile},
      {"http://collector:80", false, Destination::Kind::kFile},
      {"udp://no-port", false, Destination::Kind::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Result<Destination> d = ParseDestination(c.text);
    EXPECT_EQ(d.ok(), c.ok) << d.error();
    if (c.ok) {
      EXPECT_EQ(d->kind, c.kind);
    } else {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

TEST(NetworkDestination, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    Transport transport;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"udp://collector:514", Transport::kUdp, "collector", 514},
      {"tcp://10.0.0.7:6514", Transport::kTcp, "10.0.0.7", 6514},
      {"relp://logs.example.org:2514", Transport::kRelp, "logs.example.org", 2514},
      {"relp://[::1]:2514", Transport::kRelp, "::1", 2514},
      {"tcp://[fe80::1%eth0]:1", Transport::kTcp, "fe80::1%eth0", 1},
      {"udp://h:65535", Transport::kUdp, "h", 65535},
  };
  for (const Case& c : cases) {
    platform::Result<NetworkDestination> d = ParseNetworkDestination(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(d->transport, c.transport) << c.text;
    EXPECT_EQ(d->host, c.host) << c.text;
    EXPECT_EQ(d->port, c.port) << c.text;
  }
}

TEST(NetworkDestination, RefusesOtherTextWithAReason) {
  const char* cases[] = {
      "collector:514", "http://h:80",      "udp://",           "udp://h",          "udp://h:",
      "udp://:514",    "udp://h:0",        "udp://h:65536",    "udp://h:99999999", "udp://h:51a",
      "udp://h:-1",    "tcp://::1:514",    "tcp://[::1]514",   "tcp://[::1",       "tcp://[]:514",
      "tcp://a b:514", "tcp://user@h:514", "tcp://h:514/path", "UDP://h:514",      "relp://h:+514",
  };
  for (const char* text : cases) {
    platform::Result<NetworkDestination> d = ParseNetworkDestination(text);
    EXPECT_FALSE(d) << text;
    EXPECT_FALSE(d.error().empty()) << text;
  }
}

}  // namespace
}  // namespace varnholt::exporter
