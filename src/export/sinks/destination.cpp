#include "export/sinks/destination.h"

#include "export/sinks/alertmanager_sink.h"

namespace varnholt::exporter {

namespace {

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The scheme of "scheme://rest", or empty. One letter is a drive ("C://x").
std::string SchemeOf(const std::string& text) {
  std::size_t colon = text.find("://");
  if (colon == std::string::npos || colon < 2) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return {};
  }
  return text.substr(0, colon);
}

}  // namespace

bool ParseDestination(const std::string& text, Destination& out, std::string& error) {
  out = Destination{};
  if (text.empty()) {
    error = "--to: empty destination";
    return false;
  }
  if (text == "-") return true;
  std::string scheme = SchemeOf(text);
  if (scheme.empty()) {
    out.kind = Destination::Kind::kFile;
    out.path = text;
    return true;
  }
  if (scheme == "udp" || scheme == "tcp" || scheme == "relp") {
    out.kind = Destination::Kind::kNetwork;
    if (ParseNetworkDestination(text, out.network, error)) return true;
    error = "--to " + text + ": " + error;
    return false;
  }
  if (scheme == "alertmanager") {
    out.kind = Destination::Kind::kAlertmanager;
    if (ParseAlertmanagerDestination(text, out.alertmanagers, error)) return true;
    error = "--to " + text + ": " + error;
    return false;
  }
  error = "--to " + text + ": unknown scheme \"" + scheme +
          "\" (expected udp://, tcp://, relp://, alertmanager://, a file path or -)";
  return false;
}

}  // namespace varnholt::exporter
