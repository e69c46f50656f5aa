// Where the events go, as --to names it.
#pragma once

#include <string>
#include <vector>

#include "http/http_client.h"
#include "export/sinks/network_sink.h"

namespace varnholt::exporter {

struct Destination {
  enum class Kind { kStandardOutput, kFile, kNetwork, kAlertmanager };
  Kind kind = Kind::kStandardOutput;
  std::string path;  // kFile
  NetworkDestination network;  // kNetwork
  std::vector<HttpEndpoint> alertmanagers;  // kAlertmanager
};

// "-" is standard output; "udp://", "tcp://" and "relp://" forms go to
// ParseNetworkDestination, "alertmanager://" to ParseAlertmanagerDestination; any other "scheme://" is refused (a typo must not
// become a file of that name); everything else is a file path. False with
// error when the text names nothing usable.
bool ParseDestination(const std::string& text, Destination& out, std::string& error);

}  // namespace varnholt::exporter
