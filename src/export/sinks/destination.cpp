/*
 * Turns the text of an address into a checked structure by string work alone: nothing is looked up
 * or connected, so a host that passes may still not exist. ParseDestination splits on the scheme
 * and hands collector and Alertmanager forms to their own parsers, which strip the prefix and pass
 * each HOST:PORT to ParseHostPort. Failures travel back as values, and callers may put more
 * context in front of the message. No state is kept between calls.
 */
#include "export/sinks/destination.h"

#include <algorithm>
#include <utility>

namespace varnholt::exporter {

namespace {

using platform::Failure;

constexpr std::string_view kAlertmanagerScheme = "alertmanager://";
constexpr std::size_t kMaxAlertmanagers = 16;

bool HostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Judges single characters, not the form of the address. HostNameByte is let in as well because a
// zone after '%' may hold any letter, as in "fe80::1%eth0".
bool Ipv6Byte(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || HostNameByte(c);
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The scheme of "scheme://rest", or empty. One letter is a drive ("C://x").
std::string SchemeOf(const std::string& text) {
  std::size_t colon = text.find("://");
  // A colon at 0 or 1 leaves no scheme or a single letter; the npos test covers text without
  // "://".
  if (colon == std::string::npos || colon < 2) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return {};
  }
  return text.substr(0, colon);
}

}  // namespace

platform::Result<HostPort> ParseHostPort(std::string_view text) {
  std::string quoted = "'";
  quoted.append(text).push_back('\'');
  HostPort out;
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // close == 1 is "[]", brackets with nothing between them.
    if (close == std::string_view::npos || close == 1) {
      return Failure{quoted + ": an IPv6 address goes in brackets, as in [::1]:514"};
    }
    std::string_view address = text.substr(1, close - 1);
    if (!std::all_of(address.begin(), address.end(), Ipv6Byte)) {
      return Failure{quoted + ": bad IPv6 address"};
    }
    out.host = std::string(address);
    colon = close + 1;
    // For "[::1]:514" close is 4 and colon 5. When the text ends at the bracket or goes on with
    // something other than ':', npos sends it to the "names no port" failure below.
    if (colon >= text.size() || text[colon] != ':') colon = std::string_view::npos;
  } else {
    // The last colon splits host from port, so an IPv6 address without brackets, such as
    // "::1:514", leaves "::1" as the host and is refused for its colons.
    colon = text.rfind(':');
    std::string_view host = text.substr(0, colon == std::string_view::npos ? text.size() : colon);
    if (host.empty()) return Failure{quoted + " names no host"};
    if (!std::all_of(host.begin(), host.end(), HostNameByte)) {
      return Failure{quoted + ": bad host name"};
    }
    out.host = std::string(host);
  }
  if (colon == std::string_view::npos) return Failure{quoted + " names no port (HOST:PORT)"};
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // test. Leading zeros count as digits: "00514" is 514, "000514" is refused.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || value == 0 || value > 65535) {
    return Failure{quoted + ": the port must be a number from 1 to 65535"};
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

platform::Result<NetworkDestination> ParseNetworkDestination(const std::string& text) {
  static constexpr std::pair<std::string_view, Transport> kSchemes[] = {
      {"udp://", Transport::kUdp}, {"tcp://", Transport::kTcp}, {"relp://", Transport::kRelp}};
  for (const auto& [prefix, transport] : kSchemes) {
    // The first prefix that matches decides: a bad address after it is returned as the failure,
    // and no other scheme is tried.
    if (std::string_view(text).substr(0, prefix.size()) != prefix) continue;
    platform::Result<HostPort> address =
        ParseHostPort(std::string_view(text).substr(prefix.size()));
    if (!address) return address.failure();
    return NetworkDestination{transport, std::move(address->host), address->port};
  }
  return Failure{"'" + text + "' is not udp://HOST:PORT, tcp://HOST:PORT or relp://HOST:PORT"};
}

platform::Result<std::vector<http::HttpEndpoint>> ParseAlertmanagerDestination(
    const std::string& text) {
  if (text.compare(0, kAlertmanagerScheme.size(), kAlertmanagerScheme) != 0) {
    return Failure{"'" + text + "' is not alertmanager://HOST:PORT[,HOST:PORT...]"};
  }
  std::vector<http::HttpEndpoint> out;
  std::string_view rest = std::string_view(text).substr(kAlertmanagerScheme.size());
  for (;;) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left. After a trailing comma, as in "a:9093,", the
    // next round finds an empty part and fails.
    std::string_view part = rest.substr(0, comma);
    if (part.empty()) return Failure{"'" + text + "' has an empty host entry"};
    platform::Result<HostPort> address = ParseHostPort(part);
    if (!address) return Failure{"'" + text + "': " + address.error()};
    http::HttpEndpoint e{std::move(address->host), address->port};
    for (const http::HttpEndpoint& seen : out) {
      // Ports are compared as numbers, so "a:9093" and "a:09093" are the same host twice.
      if (seen.host == e.host && seen.port == e.port) {
        return Failure{"'" + text + "' names " + http::EndpointText(e) + " twice"};
      }
    }
    out.push_back(std::move(e));
    // Tested after the push, so the sixteenth host passes and the seventeenth fails.
    if (out.size() > kMaxAlertmanagers) {
      return Failure{"'" + text + "' names more than " + std::to_string(kMaxAlertmanagers) +
                     " hosts"};
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

platform::Result<Destination> ParseDestination(const std::string& text) {
  Destination out;
  if (text.empty()) return Failure{"--to: empty destination"};
  // A new Destination already has the kind kStandardOutput, so nothing needs setting.
  if (text == "-") return out;
  std::string scheme = SchemeOf(text);
  if (scheme.empty()) {
    out.kind = Destination::Kind::kFile;
    out.path = text;
    return out;
  }
  if (scheme == "udp" || scheme == "tcp" || scheme == "relp") {
    platform::Result<NetworkDestination> network = ParseNetworkDestination(text);
    if (!network) return Failure{"--to " + text + ": " + network.error()};
    out.kind = Destination::Kind::kNetwork;
    out.network = std::move(*network);
    return out;
  }
  if (scheme == "alertmanager") {
    platform::Result<std::vector<http::HttpEndpoint>> hosts = ParseAlertmanagerDestination(text);
    if (!hosts) return Failure{"--to " + text + ": " + hosts.error()};
    out.kind = Destination::Kind::kAlertmanager;
    out.alertmanagers = std::move(*hosts);
    return out;
  }
  return Failure{"--to " + text + ": unknown scheme \"" + scheme +
                 "\" (expected udp://, tcp://, relp://, alertmanager://, a file path or -)"};
}

}  // namespace varnholt::exporter
