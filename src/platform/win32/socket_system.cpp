// Windows Sockets 2 system calls under the portable socket files (see
// socket_system.h). Name lookup with getaddrinfo needs version 2.2,
// which StartNetworking asks for.
#include "platform/internal/socket_system.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/stream_io.h"
#include "platform/win32/helpers.h"

namespace varnholt::platform::socket_system {

namespace {

SOCKET Handle(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

// Windows Sockets codes are system error codes: the system words them.
Failure SocketError(int code) { return Failure{ErrorText(static_cast<DWORD>(code))}; }
Failure LastSocketError() { return SocketError(::WSAGetLastError()); }

int Length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

Status StartNetworking() {
  // Started once for the process and never cleaned up: the process ends
  // with it.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) {
    return Failure{"cannot start Windows Sockets 2.2: " + ErrorText(static_cast<DWORD>(rc))};
  }
  return {};
}

Result<std::vector<SocketAddress>> Resolve(const std::string& host, std::uint16_t port,
                                           SocketType type, AddressUse use, Lookup lookup) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM;
  if (use == AddressUse::kListen) hints.ai_flags = AI_PASSIVE;
  if (lookup == Lookup::kNumeric) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* head = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) return Failure{"cannot resolve " + host + ": " + SocketError(rc).reason};
  std::vector<SocketAddress> out = AddressesOf(head);
  ::freeaddrinfo(head);
  return out;
}

Result<Socket> NewSocket(const SocketAddress& address) {
  // WSASocket without WSA_FLAG_NO_HANDLE_INHERIT, which older systems lack;
  // the handle is kept from children below.
  Socket s(static_cast<std::intptr_t>(::socket(address.family, address.type, address.protocol)));
  if (!s.Valid()) return LastSocketError();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(Handle(s)), HANDLE_FLAG_INHERIT, 0);
  if (!MakeNonBlocking(s)) return LastSocketError();
  return s;
}

Status Listen(const Socket& socket, const SocketAddress& address, int backlog) {
  // Exclusive use: a taken port fails to bind instead of being shared.
  BOOL on = TRUE;
  ::setsockopt(Handle(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::bind(Handle(socket), addr, static_cast<int>(address.length)) != 0 ||
      ::listen(Handle(socket), backlog) != 0) {
    return LastSocketError();
  }
  return {};
}

Result<bool> BeginConnect(const Socket& socket, const SocketAddress& address) {
  const auto* addr = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (::connect(Handle(socket), addr, static_cast<int>(address.length)) == 0) return true;
  int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return false;
  return SocketError(code);
}

Status PendingError(const Socket& socket) {
  int so_error = 0;
  int len = sizeof so_error;
  ::getsockopt(Handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
  if (so_error != 0) return SocketError(so_error);
  return {};
}

void SetNoDelay(const Socket& socket) {
  BOOL on = TRUE;
  ::setsockopt(Handle(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void AckPromptly(const Socket&) {}

Result<bool> WaitReady(const Socket& socket, Direction direction, int limit_ms) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(Handle(socket), &ready);
  FD_SET(Handle(socket), &failed);
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = (limit_ms % 1000) * 1000;
  bool reading = direction == Direction::kRead;
  int n = ::select(0, reading ? &ready : nullptr, reading ? nullptr : &ready, &failed, &tv);
  if (n == 0) return false;
  if (n == SOCKET_ERROR) {
    if (::WSAGetLastError() == WSAEINTR) return false;
    return LastSocketError();
  }
  if (FD_ISSET(Handle(socket), &failed)) {
    // A failed connect shows here; its code is the socket's pending error.
    if (Status pending = PendingError(socket); !pending) return Failure{pending.error()};
    return SocketError(WSAECONNREFUSED);
  }
  return true;
}

Result<std::size_t> SendSome(const Socket& socket, std::string_view data) {
  for (;;) {
    int n = ::send(Handle(socket), data.data(), Length(data.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return std::size_t{0};
    return SocketError(code);
  }
}

Result<Receipt> ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    int n = ::recv(Handle(socket), buffer, Length(size), 0);
    if (n > 0) return Receipt{Received::kData, static_cast<std::size_t>(n)};
    if (n == 0) return Receipt{Received::kClosed, 0};
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return Receipt{};
    return SocketError(code);
  }
}

Status ShutdownSending(const Socket& socket) {
  if (::shutdown(Handle(socket), SD_SEND) == 0) return {};
  return LastSocketError();
}

}  // namespace varnholt::platform::socket_system
