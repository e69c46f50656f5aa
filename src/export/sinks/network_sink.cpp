#include "export/sinks/network_sink.h"

#include <algorithm>

#include "export/forms/syslog_message.h"
#include "export/sinks/relp_session.h"
#include "platform/net_client.h"
#include "platform/sockets.h"

namespace varnholt::exporter {

namespace {

// For the name lookup and the datagram socket of UDP.
constexpr int kConnectLimitMs = 5000;

// One datagram per message; a message counts as delivered once the system
// has taken its datagram. Nothing tells whether the collector got it.
class UdpSink final : public Sink {
 public:
  UdpSink(NetworkDestination destination, std::string hostname)
      : destination_(std::move(destination)), hostname_(std::move(hostname)) {}

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    error_.clear();
    std::size_t delivered = 0;
    std::string datagram;
    for (const SinkMessage& m : messages) {
      if (!socket_.Valid() && !Open(control)) return delivered;
      datagram.clear();
      AppendSyslogMessage(datagram, m, hostname_);
      if (platform::Status sent = platform::SendDatagram(socket_, datagram); !sent) {
        error_ = "syslog over UDP to " + platform::PeerName(destination_.host, destination_.port) +
                 ": " + sent.error();
        socket_.Close();
        return delivered;
      }
      ++delivered;
    }
    return delivered;
  }

  void Reset() override { socket_.Close(); }

 private:
  bool Open(DeliveryControl& control) {
    platform::Result<platform::Socket> socket =
        platform::OpenUdp(destination_.host, destination_.port, kConnectLimitMs,
                          [&control] { return control.StopRequested(); });
    if (!socket) {
      error_ = socket.error();
      return false;
    }
    socket_ = std::move(*socket);
    return true;
  }

  NetworkDestination destination_;
  std::string hostname_;
  platform::Socket socket_;
};

// Octet-counted messages, one connection per call. TCP itself says nothing
// of what the collector has read, and a close with unread input makes a
// reset that drops what the collector has not read yet. So every call
// ends its connection in order: our end of stream after the last message,
// then whatever the collector sends is read and dropped (a plain-TCP
// collector has nothing to say) until it closes. Only that close, which
// comes after the collector has read every byte, makes the call's messages
// delivered; a reset, an error, a stop or a collector that does not close
// in time leaves them all undelivered, to be sent again.
class TcpSink final : public Sink {
 public:
  TcpSink(NetworkDestination destination, std::string hostname, TcpLimits limits)
      : destination_(std::move(destination)), hostname_(std::move(hostname)), limits_(limits) {}

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    error_.clear();
    if (messages.empty()) return 0;
    platform::StopCheck stop = [&control] { return control.StopRequested(); };
    if (stop()) return Failed("stopped before sending");
    batch_.clear();
    std::string message;
    for (const SinkMessage& m : messages) {
      message.clear();
      AppendSyslogMessage(message, m, hostname_);
      AppendOctetCount(batch_, message.size());
      batch_ += message;
    }
    platform::Result<platform::Socket> socket =
        platform::ConnectTcp(destination_.host, destination_.port, limits_.connect_ms, stop);
    if (!socket) {
      error_ = "syslog over TCP: " + socket.error();
      return 0;
    }
    if (platform::Status sent = platform::SendAll(*socket, batch_, limits_.send_ms, stop); !sent) {
      return Failed(sent.error() + "; none of the " + std::to_string(messages.size()) +
                    " events sent on that connection counts as delivered");
    }
    if (platform::Status closed = platform::CloseOrderly(*socket, limits_.close_ms, stop);
        !closed) {
      return Failed("the connection did not end in order (" + closed.error() + "); none of the " +
                    std::to_string(messages.size()) + " events sent on it counts as delivered");
    }
    control.Delivered(messages.size());
    return messages.size();
  }

 private:
  std::size_t Failed(const std::string& reason) {
    error_ = "syslog over TCP to " + platform::PeerName(destination_.host, destination_.port) +
             ": " + reason;
    return 0;
  }

  NetworkDestination destination_;
  std::string hostname_;
  TcpLimits limits_;
  std::string batch_;
};

}  // namespace

std::unique_ptr<Sink> MakeNetworkSink(const NetworkDestination& destination,
                                      const std::string& sensor, const TcpLimits& tcp) {
  std::string hostname = SyslogHostname(sensor);
  switch (destination.transport) {
    case Transport::kUdp:
      return std::make_unique<UdpSink>(destination, std::move(hostname));
    case Transport::kTcp:
      return std::make_unique<TcpSink>(destination, std::move(hostname), tcp);
    case Transport::kRelp:
      break;
  }
  return MakeRelpSink(destination.host, destination.port, hostname);
}

}  // namespace varnholt::exporter
