// Syslog sinks: each event becomes one RFC 5424 message whose MSG is the
// formatted line, sent over UDP (one per datagram, delivered once the
// system takes it), TCP (octet counting, RFC 6587, a connection per call:
// the call's messages are delivered only once the collector has closed it
// in order after our end of stream, else none of them) or RELP (each
// message delivered once the collector acknowledges it). Every wait on the
// collector ends at a stop request (DeliveryControl).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "export/sinks/sink.h"

namespace varnholt::exporter {

enum class Transport { kUdp, kTcp, kRelp };

struct NetworkDestination {
  Transport transport = Transport::kUdp;
  std::string host;
  std::uint16_t port = 0;
};

// How long the TCP sink waits for each step of a batch.
struct TcpLimits {
  int connect_ms = 5000;  // the name lookup and the connect
  int send_ms = 10000;    // for the collector to take the batch
  // For the collector to close after our end of stream: it has read
  // everything by then, so the wait is for its reading, not its storing.
  int close_ms = 10000;
};

// A sink for destination; sensor is the syslog HOSTNAME. It connects on the
// first Deliver, so making it never fails. tcp applies to tcp:// only.
std::unique_ptr<Sink> MakeNetworkSink(const NetworkDestination& destination,
                                      const std::string& sensor, const TcpLimits& tcp = {});

}  // namespace varnholt::exporter
