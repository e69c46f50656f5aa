// POSIX system calls under the portable socket files (see socket_system.h).
#include "platform/internal/socket_system.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/helpers.h"

namespace varnholt::platform::socket_system {

namespace {

Failure Errno() { return Failure{std::strerror(errno)}; }

}  // namespace

Status StartNetworking() { return {}; }

Result<std::vector<SocketAddress>> Resolve(const std::string& host, std::uint16_t port,
                                           SocketType type, AddressUse use, Lookup lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  // A peer is reached only by an address family that this host has set up;
  // an address of our own to listen on is taken as it is.
  hints.ai_flags = use == AddressUse::kConnect ? AI_ADDRCONFIG : AI_PASSIVE;
  if (lookup == Lookup::kNumeric) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* head = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) {
    return Failure{"cannot resolve " + host + ": " +
                   (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc))};
  }
  std::vector<SocketAddress> out = AddressesOf(head);
  ::freeaddrinfo(head);
  return out;
}

Result<Socket> NewSocket(const SocketAddress& address) {
  Socket s(::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
  if (!s.Valid()) return Errno();
  return s;
}

Status Listen(const Socket& socket, const SocketAddress& address, int backlog) {
  // A restart must not be refused while old connections sit in TIME_WAIT.
  int on = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::bind(Fd(socket), addr, static_cast<socklen_t>(address.length)) != 0 ||
      ::listen(Fd(socket), backlog) != 0) {
    return Errno();
  }
  return {};
}

Result<bool> BeginConnect(const Socket& socket, const SocketAddress& address) {
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(Fd(socket), addr, static_cast<socklen_t>(address.length)) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return Errno();
}

Status PendingError(const Socket& socket) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return Failure{std::strerror(so_error)};
  return {};
}

void SetNoDelay(const Socket& socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void AckPromptly(const Socket& socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Result<bool> WaitReady(const Socket& socket, Direction direction, int limit_ms) {
  pollfd p{Fd(socket), static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0};
  int n = ::poll(&p, 1, limit_ms);
  if (n > 0) return true;
  if (n == 0 || errno == EINTR) return false;
  return Errno();
}

Result<std::size_t> SendSome(const Socket& socket, std::string_view data) {
  ssize_t n;
  do {
    n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
  return Errno();
}

Result<Receipt> ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Receipt{Received::kData, static_cast<std::size_t>(n)};
  if (n == 0) return Receipt{Received::kClosed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Receipt{};
  return Errno();
}

Status ShutdownSending(const Socket& socket) {
  if (::shutdown(Fd(socket), SHUT_WR) == 0) return {};
  return Errno();
}

}  // namespace varnholt::platform::socket_system
