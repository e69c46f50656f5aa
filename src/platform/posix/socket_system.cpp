// POSIX system calls under the portable socket files (see socket_system.h),
// with the sends, the receives and the one wait of stream_io.h.
#include "platform/internal/socket_system.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/posix/helpers.h"

namespace varnholt::platform::socket_system {

// Wraps the socket calls so that errors come back as a Status or Result carrying the system's
// reason. A client goes from Resolve to NewSocket and BeginConnect; while the connect is pending
// it waits for writability with WaitSockets and then asks PendingError how it ended. A listener
// goes from Resolve to NewSocket and Listen. SendSome and ReceiveSome may move fewer bytes than
// asked, so callers loop over them together with WaitSockets. No state is kept between calls.
Status StartNetworking() { return {}; }

Failure SocketError(int code) { return PosixReason(code); }

Result<std::vector<SocketAddress>> Resolve(const std::string& host, std::uint16_t port,
                                           SocketType type, AddressUse use, Lookup lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  // A peer is reached only by an address family that this host has set up;
  // an address of our own to listen on is taken as it is.
  hints.ai_flags = use == AddressUse::kConnect ? AI_ADDRCONFIG : AI_PASSIVE;
  // With this flag getaddrinfo rejects a host name instead of asking the resolver, so the call
  // cannot wait on the network.
  if (lookup == Lookup::kNumeric) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* head = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own texts in
    // gai_strerror.
    if (rc == EAI_SYSTEM) return PosixError("cannot resolve " + host, errno);
    return Failure{"cannot resolve " + host + ": " + ::gai_strerror(rc)};
  }
  std::vector<SocketAddress> out = AddressesOf(head);
  ::freeaddrinfo(head);
  return out;
}

Result<Socket> NewSocket(const SocketAddress& address) {
  // Both flags are set at creation: a connect on this socket returns at once, and no exec in
  // another thread can inherit the descriptor.
  Socket s(::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
  if (!s.Valid()) return SocketError(errno);
  return s;
}

Status Listen(const Socket& socket, const SocketAddress& address, int backlog) {
  // A restart must not be refused while old connections sit in TIME_WAIT.
  int on = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::bind(Fd(socket), addr, static_cast<socklen_t>(address.length)) != 0 ||
      ::listen(Fd(socket), backlog) != 0) {
    return SocketError(errno);
  }
  return {};
}

// True means connected already, false that the outcome is still open.
Result<bool> BeginConnect(const Socket& socket, const SocketAddress& address) {
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(Fd(socket), addr, static_cast<socklen_t>(address.length)) == 0) return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return SocketError(errno);
}

// Reading SO_ERROR also clears it, so a second call can report success after a failed connect:
// keep the first answer.
Status PendingError(const Socket& socket) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return SocketError(so_error);
  return {};
}

void SetNoDelay(const Socket& socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The kernel may leave quick-ack mode again by itself, so one call does not settle it for the
// connection's life.
void AckPromptly(const Socket& socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// The peer reads an end of stream, while this side can still receive.
Status ShutdownSending(const Socket& socket) {
  if (::shutdown(Fd(socket), SHUT_WR) == 0) return {};
  return SocketError(errno);
}

Status MakeNonBlocking(const Socket& socket) {
  int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) != 0) {
    return SocketError(errno);
  }
  return {};
}

}  // namespace varnholt::platform::socket_system

namespace varnholt::platform {

// A result of 0 means the send would block, or that data was empty; a short count leaves the rest
// to the caller.
Result<std::size_t> SendSome(const Socket& socket, std::string_view data) {
  ssize_t n;
  do {
    n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
  return socket_system::SocketError(errno);
}

Result<Receipt> ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  return ReceiveOnce(socket, buffer, size, MSG_DONTWAIT);
}

void WaitSockets(std::span<WaitEntry> entries, int limit_ms) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  fds.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    WaitEntry& e = entries[i];
    // Cleared before any entry is skipped, so skipped entries, a timeout and a failed poll all
    // read as not ready.
    e.readable = e.writable = false;
    if (e.socket == nullptr || !e.socket->Valid() || (!e.want_read && !e.want_write)) continue;
    short events = static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    fds.push_back(pollfd{Fd(*e.socket), events, 0});
    // Maps poll's slots back to entries: if entry 1 of three is skipped, index is {0, 2} and
    // fds[1] answers for entries[2].
    index.push_back(i);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int n;
  for (;;) {
    int left = limit_ms;
    // Zero and negative limits go to poll unchanged. A positive one is recomputed on each pass: a
    // signal 200 ms into a 500 ms wait leaves at most 300.
    if (limit_ms > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    }
    n = ::poll(fds.data(), fds.size(), left);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n <= 0) return;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    short r = fds[k].revents;
    WaitEntry& e = entries[index[k]];
    // poll reports these even when not asked for. They count as ready in each wanted direction, so
    // the caller's next send or receive meets the error instead of waiting on.
    bool failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    e.readable = e.want_read && ((r & POLLIN) != 0 || failed);
    e.writable = e.want_write && ((r & POLLOUT) != 0 || failed);
  }
}

}  // namespace varnholt::platform
