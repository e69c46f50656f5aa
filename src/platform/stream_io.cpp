// The portable half of the non-blocking streams: the listener's address and
// its failure, and the sends and receives read as outcomes. Each backend's
// stream_io.cpp holds the accept and the wait; the system calls are in its
// socket_system.cpp (socket_system.h).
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
  if (Status started = sys::StartNetworking(); !started) return Failure{started.error()};
  Result<std::vector<sys::SocketAddress>> addresses =
      sys::ResolveWithin(host, port, sys::SocketType::kStream, sys::AddressUse::kListen,
                         std::chrono::steady_clock::now() + kListenLookupLimit, {});
  if (!addresses) return Failure{addresses.error()};
  if (addresses->empty()) return Failure{"cannot resolve " + host + ": no address"};
  const sys::SocketAddress& address = addresses->front();
  Result<Socket> socket = sys::NewSocket(address);
  Status listening = socket ? sys::Listen(*socket, address, backlog) : Failure{socket.error()};
  if (!listening) {
    return Failure{"cannot listen on " + PeerName(host, port) + ": " + listening.error()};
  }
  return socket;
}

IoResult ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  Result<Receipt> got = sys::ReceiveSome(socket, buffer, size);
  if (!got) return IoResult{IoOutcome::kFailed, 0};
  if (got->what == Received::kData) return IoResult{IoOutcome::kDone, got->bytes};
  if (got->what == Received::kClosed) return IoResult{IoOutcome::kClosed, 0};
  return IoResult{IoOutcome::kWouldBlock, 0};
}

IoResult SendSome(const Socket& socket, std::string_view data) {
  Result<std::size_t> n = sys::SendSome(socket, data);
  if (!n) return IoResult{IoOutcome::kFailed, 0};
  // The system takes none of a non-empty send only when it would block.
  if (*n == 0 && !data.empty()) return IoResult{IoOutcome::kWouldBlock, 0};
  return IoResult{IoOutcome::kDone, *n};
}

}  // namespace varnholt::platform
