// HOST:PORT is read by one parser for the collectors, the Alertmanagers and
// --metrics: each gives its reason as it is.
#include "export/sinks/destination.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::exporter {
namespace {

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
    platform::Result<std::vector<HttpEndpoint>> alertmanagers = ParseAlertmanagerDestination(hosts);
    ASSERT_FALSE(alertmanagers);
    EXPECT_EQ(alertmanagers.error(), "'" + hosts + "': " + c.reason);
  }
}

}  // namespace
}  // namespace varnholt::exporter
