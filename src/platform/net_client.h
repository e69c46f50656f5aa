// Client sockets for the exporter: a TCP connection by host name, sends and
// receives with time limits, an orderly close, and UDP datagrams.
// Connections use the Socket handle of platform/sockets.h. Nothing here
// raises a signal: a vanished peer makes a call fail. A wait that a signal
// interrupts goes on with the time it has left. Every failure carries its
// reason.
//
// The calls that wait take an optional stop check: it is asked at least
// every kStopLookMs while the call waits, and true ends the wait at once as
// a failure ("stopped").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/sockets.h"

namespace varnholt::platform {

using StopCheck = std::function<bool()>;
inline constexpr int kStopLookMs = 250;

// "HOST port PORT": how the failures here name a peer, for callers that
// name it in their own words as well.
std::string PeerName(const std::string& host, std::uint16_t port);

// The whole milliseconds from now until deadline, 0 once it has passed: the
// limit_ms to pass to these calls when several share one deadline.
int MsLeft(std::chrono::steady_clock::time_point deadline);

// Resolves host (a name, an IPv4 or an IPv6 address) and connects to the
// first of its addresses that answers, within limit_ms in all, the name
// lookup included (a stop ends it too). The failure names the host and the
// reason.
Result<Socket> ConnectTcp(const std::string& host, std::uint16_t port, int limit_ms,
                          const StopCheck& stop = {});

// Hands all of data to the system, waiting at most limit_ms in all while
// the peer does not take it. A failure leaves an unknown part sent: the
// connection is of no further use then.
Status SendAll(const Socket& connection, std::string_view data, int limit_ms,
               const StopCheck& stop = {});

// One receive of at most size bytes on a connection from ConnectTcp,
// waiting at most limit_ms. kClosed is the peer's orderly close; a reset or
// another error is a failure. Where the system allows it, the data is
// acknowledged at once rather than after the usual delay, so that a peer
// which holds back its next answers until then is not stalled.
Result<Receipt> ReceiveAnswer(const Socket& connection, char* buffer, std::size_t size,
                              int limit_ms, const StopCheck& stop = {});

// Ends a connection so that the peer has read all we sent: shuts down our
// sending side, then reads and discards whatever the peer sends until it
// closes, at most limit_ms. Succeeds only when the peer closed in order; a
// reset, an error, a stop or the time running out is a failure. The socket
// is closed either way, and never with unread input, so that our own close
// sends no reset that would drop what the peer has not read yet.
Status CloseOrderly(Socket& connection, int limit_ms, const StopCheck& stop = {});

// A UDP socket bound to one peer: host is resolved once, within limit_ms
// and until a stop, and its first address is used.
Result<Socket> OpenUdp(const std::string& host, std::uint16_t port, int limit_ms,
                       const StopCheck& stop = {});

// Sends one datagram on a socket from OpenUdp; a failure when the system
// did not take it whole (an unreachable port reported for an earlier
// datagram shows up here too).
Status SendDatagram(const Socket& socket, std::string_view data);

}  // namespace varnholt::platform
