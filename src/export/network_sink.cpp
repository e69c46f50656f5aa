#include "export/network_sink.h"

#include <algorithm>
#include <vector>

#include "export/relp_session.h"
#include "export/syslog_message.h"
#include "platform/net_client.h"
#include "platform/sockets.h"

namespace varnholt::exporter {

namespace {

constexpr int kConnectLimitMs = 5000;
// Bounds one SendAll call, which carries a whole batch, not a single message.
constexpr int kSendLimitMs = 10000;

bool HostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Letters beyond hex, '-' and '_' pass too, because a zone may follow the address, as in
// fe80::1%eth0. Only the bytes are checked, not the address's structure.
bool Ipv6Byte(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || HostNameByte(c);
}

std::string Where(const NetworkDestination& d) {
  return d.host + " port " + std::to_string(d.port);
}

// One datagram per message; a message counts as delivered once the system
// has taken its datagram.
class UdpSink final : public Sink {
 public:
  UdpSink(NetworkDestination destination, std::string hostname)
      : destination_(std::move(destination)), hostname_(std::move(hostname)) {}

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& /*control*/) override {
    error_.clear();
    std::size_t delivered = 0;
    std::string datagram;
    for (const SinkMessage& m : messages) {
      // Open has put its reason in error_ by then; messages already sent from this batch still
      // count.
      if (!socket_.Valid() && !Open()) return delivered;
      datagram.clear();
      AppendSyslogMessage(datagram, m, hostname_);
      std::string reason;
      if (!platform::SendDatagram(socket_, datagram, reason)) {
        error_ = "syslog over UDP to " + Where(destination_) + ": " + reason;
        socket_.Close();
        // The failed message is not counted: when the third of five fails, the result is 2.
        return delivered;
      }
      ++delivered;
    }
    return delivered;
  }

  void Reset() override { socket_.Close(); }

 private:
  bool Open() {
    socket_ = platform::OpenUdp(destination_.host, destination_.port, error_);
    return socket_.Valid();
  }

  NetworkDestination destination_;
  std::string hostname_;
  platform::Socket socket_;
};

// Octet-counted messages on one connection; a message counts as delivered
// once its last byte is handed to the system. A connection the collector
// has closed is noticed before the next batch and replaced.
class TcpSink final : public Sink {
 public:
  TcpSink(NetworkDestination destination, std::string hostname)
      : destination_(std::move(destination)), hostname_(std::move(hostname)) {}

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& /*control*/) override {
    error_.clear();
    // An empty batch returns before a connection is looked at or opened.
    if (messages.empty()) return 0;
    if (socket_.Valid() && platform::PeerClosed(socket_)) socket_.Close();
    if (!socket_.Valid() && !Open()) return 0;
    batch_.clear();
    ends_.clear();
    std::string message;
    for (const SinkMessage& m : messages) {
      // Built apart from the batch because its size has to stand in front of it.
      message.clear();
      AppendSyslogMessage(message, m, hostname_);
      AppendOctetCount(batch_, message.size());
      batch_ += message;
      // Ends include the octet counts and rise strictly, which the binary search below relies on.
      ends_.push_back(batch_.size());
    }
    std::string reason;
    std::size_t sent = platform::SendAll(socket_, batch_, kSendLimitMs, reason);
    if (sent == batch_.size()) return messages.size();
    error_ = "syslog over TCP to " + Where(destination_) + ": " + reason;
    // The cut message cannot be finished on another connection: the next
    // batch starts a new one.
    socket_.Close();
    // Counts the ends at or below sent. With ends 100, 250 and 400, sent 250 gives 2 and sent 249
    // gives 1; lower_bound would miss the message that ends exactly at 250.
    return static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), sent) -
                                    ends_.begin());
  }

  // The batch buffers may keep old bytes, as Deliver clears them before filling them.
  void Reset() override { socket_.Close(); }

 private:
  bool Open() {
    socket_ = platform::ConnectTcp(destination_.host, destination_.port, kConnectLimitMs, error_);
    return socket_.Valid();
  }

  NetworkDestination destination_;
  std::string hostname_;
  platform::Socket socket_;
  std::string batch_;
  std::vector<std::size_t> ends_;  // where each message of batch_ ends
};

}  // namespace

// Fills a local destination and moves it to out only at the end, so a failure leaves out untouched
// and sets error.
bool ParseNetworkDestination(const std::string& text, NetworkDestination& out, std::string& error) {
  static constexpr std::pair<std::string_view, Transport> kSchemes[] = {
      {"udp://", Transport::kUdp}, {"tcp://", Transport::kTcp}, {"relp://", Transport::kRelp}};
  std::string_view rest;
  NetworkDestination d;
  bool known = false;
  for (const auto& [prefix, transport] : kSchemes) {
    // The match is case-sensitive. A text shorter than the prefix just compares unequal, and no
    // two prefixes can match the same text.
    if (std::string_view(text).substr(0, prefix.size()) == prefix) {
      rest = std::string_view(text).substr(prefix.size());
      d.transport = transport;
      known = true;
    }
  }
  if (!known) {
    error = "'" + text + "' is not udp://HOST:PORT, tcp://HOST:PORT or relp://HOST:PORT";
    return false;
  }
  // Index in rest of the colon before the port, or npos when there is none; both branches set it.
  std::size_t colon;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    // A close at 1 is the empty "[]".
    if (close == std::string_view::npos || close == 1) {
      error = "'" + text + "': an IPv6 address goes in brackets, as in [::1]:514";
      return false;
    }
    std::string_view address = rest.substr(1, close - 1);
    if (!std::all_of(address.begin(), address.end(), Ipv6Byte)) {
      error = "'" + text + "': bad IPv6 address";
      return false;
    }
    d.host = std::string(address);
    colon = close + 1;
    // The colon must follow the bracket directly: "[::1]:514" gives 5, while "[::1]514" ends as a
    // missing port.
    if (colon >= rest.size() || rest[colon] != ':') colon = std::string_view::npos;
  } else {
    // The last colon splits, so an unbracketed "::1:514" yields the host "::1", which the byte
    // check then refuses for its colons.
    colon = rest.rfind(':');
    std::string_view host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
    if (host.empty()) {
      error = "'" + text + "' names no host";
      return false;
    }
    if (!std::all_of(host.begin(), host.end(), HostNameByte)) {
      error = "'" + text + "': bad host name";
      return false;
    }
    d.host = std::string(host);
  }
  if (colon == std::string_view::npos) {
    error = "'" + text + "' names no port (HOST:PORT)";
    return false;
  }
  std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  // Five digits at most keep value below 100000, so the sum cannot overflow before the range
  // check. Leading zeros pass: "00514" is 514.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || value == 0 || value > 65535) {
    error = "'" + text + "': the port must be a number from 1 to 65535";
    return false;
  }
  d.port = static_cast<std::uint16_t>(value);
  out = std::move(d);
  return true;
}

std::unique_ptr<Sink> MakeNetworkSink(const NetworkDestination& destination,
                                      const std::string& sensor) {
  // Made once here, since the sinks hand it to AppendSyslogMessage unchecked with every message.
  std::string hostname = SyslogHostname(sensor);
  switch (destination.transport) {
    case Transport::kUdp:
      return std::make_unique<UdpSink>(destination, std::move(hostname));
    case Transport::kTcp:
      return std::make_unique<TcpSink>(destination, std::move(hostname));
    case Transport::kRelp:
      break;
  }
  return MakeRelpSink(destination.host, destination.port, hostname);
}

}  // namespace varnholt::exporter
