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

// A sink for destination; sensor is the syslog HOSTNAME. It connects on the
// first Deliver, so making it never fails.
std::unique_ptr<Sink> MakeNetworkSink(const NetworkDestination& destination,
                                      const std::string& sensor);

}  // namespace varnholt::exporter
