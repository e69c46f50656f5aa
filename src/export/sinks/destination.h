// What the exporter's addresses mean: --to (standard output, a file, a
// syslog collector, Alertmanagers) and the HOST:PORT form that the
// collectors, the Alertmanagers and --metrics all write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/sinks/network_sink.h"
#include "http/http_client.h"
#include "platform/result.h"

namespace varnholt::exporter {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Parses "HOST:PORT": HOST a name, an IPv4 address or a bracketed IPv6
// address ("[::1]:514"), PORT 1 to 65535. A failure quotes text and names
// the problem.
platform::Result<HostPort> ParseHostPort(std::string_view text);

// Parses "udp://HOST:PORT", "tcp://HOST:PORT" or "relp://HOST:PORT". A
// failure names the problem.
platform::Result<NetworkDestination> ParseNetworkDestination(const std::string& text);

// Parses "alertmanager://HOST:PORT[,HOST:PORT...]": at most 16 hosts, none
// twice. A failure names the problem.
platform::Result<std::vector<http::HttpEndpoint>> ParseAlertmanagerDestination(
    const std::string& text);

struct Destination {
  enum class Kind { kStandardOutput, kFile, kNetwork, kAlertmanager };
  Kind kind = Kind::kStandardOutput;
  std::string path;                               // kFile
  NetworkDestination network;                     // kNetwork
  std::vector<http::HttpEndpoint> alertmanagers;  // kAlertmanager
};

// The destination --to names: "-" is standard output; "udp://", "tcp://"
// and "relp://" forms are collectors, "alertmanager://" Alertmanagers; any
// other "scheme://" is refused (a typo must not become a file of that
// name); everything else is a file path. A failure when the text names
// nothing usable, beginning "--to TEXT: ".
platform::Result<Destination> ParseDestination(const std::string& text);

}  // namespace varnholt::exporter
