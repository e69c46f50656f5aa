// The portable half of the non-blocking streams: the listener's address and
// its failure, and sockets.h's wait for readable sockets, made of the
// backend's one wait. Each backend's stream_io.cpp holds the accept; the
// sends, the receives and the wait are in its socket_system.cpp.
#include "platform/stream_io.h"

#include <chrono>
#include <vector>

#include "platform/internal/socket_system.h"
#include "platform/net_client.h"

namespace varnholt::platform {

namespace sys = socket_system;

namespace {

// A name to listen on is one of this host's: a resolver slower than this
// is taken as failing rather than holding up the program's start.
constexpr auto kListenLookupLimit = std::chrono::seconds(2);

}  // namespace

Result<Socket> ListenOn(const std::string& host, std::uint16_t port, int backlog) {
  if (Status started = sys::StartNetworking(); !started) return started.failure();
  Result<std::vector<sys::SocketAddress>> addresses =
      sys::ResolveWithin(host, port, sys::SocketType::kStream, sys::AddressUse::kListen,
                         std::chrono::steady_clock::now() + kListenLookupLimit, {});
  if (!addresses) return addresses.failure();
  if (addresses->empty()) return Failure{"cannot resolve " + host + ": no address"};
  const sys::SocketAddress& address = addresses->front();
  Result<Socket> socket = sys::NewSocket(address);
  Status listening = socket ? sys::Listen(*socket, address, backlog) : socket.failure();
  if (!listening) {
    return Failure{"cannot listen on " + PeerName(host, port) + ": " + listening.error()};
  }
  return socket;
}

void WaitReadable(std::span<const Socket* const> sockets, std::span<bool> ready, int limit_ms) {
  std::vector<WaitEntry> entries(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) entries[i] = WaitEntry{sockets[i], true, false};
  WaitSockets(entries, limit_ms);
  for (std::size_t i = 0; i < sockets.size(); ++i) ready[i] = entries[i].readable;
}

}  // namespace varnholt::platform
