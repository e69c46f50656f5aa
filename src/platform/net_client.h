// Client sockets for the exporter: a TCP connection by host name, sends and
// receives with time limits, and UDP datagrams. Connections use the Socket
// handle of platform/sockets.h. Nothing here raises a signal: a vanished
// peer makes a call fail. Every call retries interrupted system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace varnholt::platform {

// Resolves host (a name, an IPv4 or an IPv6 address) and connects to the
// first of its addresses that answers within limit_ms in all. An invalid
// Socket on failure; error then names the host and the reason. The name
// lookup itself is bounded only by the system resolver's own limits.
Socket ConnectTcp(const std::string& host, std::uint16_t port, int limit_ms, std::string& error);

// Sends all of data, waiting at most limit_ms in all while the peer does
// not take it. Returns how many bytes were handed to the system: all of
// them on success, fewer on failure (error says why).
std::size_t SendAll(const Socket& connection, std::string_view data, int limit_ms,
                    std::string& error);

// One receive of at most size bytes on a connection from ConnectTcp,
// waiting at most limit_ms. Where the system allows it, the data is
// acknowledged at once rather than after the usual delay, so that a peer
// which holds back its next answers until then is not stalled.
ReceiveResult ReceiveAnswer(const Socket& connection, char* buffer, std::size_t size, int limit_ms);

// True when the peer of a connection has closed or reset it, as far as can
// be told without waiting. Data waiting to be read is left in place.
bool PeerClosed(const Socket& connection);

// A UDP socket bound to one peer: host is resolved once, its first address
// is used. Invalid on failure, error naming the reason.
Socket OpenUdp(const std::string& host, std::uint16_t port, std::string& error);

// Sends one datagram on a socket from OpenUdp. False when the system did
// not take it whole (error says why; an unreachable port reported for an
// earlier datagram shows up here too).
bool SendDatagram(const Socket& socket, std::string_view data, std::string& error);

}  // namespace varnholt::platform
