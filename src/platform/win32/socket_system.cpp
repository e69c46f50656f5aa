// Windows Sockets 2 system calls under the portable socket files (see
// socket_system.h), with the sends, the receives and the one wait of
// stream_io.h. Name lookup with getaddrinfo needs version 2.2, which
// StartNetworking asks for.

// A select takes up to this many sockets; a larger wait is made of groups.
#define FD_SETSIZE 1024
// Windows Sockets before any <windows.h>, which include sorting would undo.
// clang-format off
#include "platform/win32/socket_handle.h"
// clang-format on

#include "platform/internal/socket_system.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

#include "platform/stream_io.h"
#include "platform/win32/helpers.h"

namespace varnholt::platform::socket_system {

// Windows Sockets codes are system error codes: the system words them.
Failure SocketError(int code) { return Failure{ErrorText(static_cast<DWORD>(code))}; }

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
  if (Status done = MakeNonBlocking(s); !done) return done.failure();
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

Status ShutdownSending(const Socket& socket) {
  if (::shutdown(Handle(socket), SD_SEND) == 0) return {};
  return LastSocketError();
}

Status MakeNonBlocking(const Socket& socket) {
  // FIONBIO is an unsigned code that ioctlsocket takes as a long.
  u_long on = 1;
  if (::ioctlsocket(Handle(socket), static_cast<long>(FIONBIO), &on) == 0) return {};
  return LastSocketError();
}

}  // namespace varnholt::platform::socket_system

namespace varnholt::platform {

namespace {

using socket_system::SocketError;

int Length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// A group wait waits at most this long while there are further groups, so
// that those are looked at often too.
constexpr int kGroupSliceMs = 10;

// One select over entries[index[from..to)], which asked for something;
// marks the ready ones. Windows reports a failed connect in the exception
// set, which counts as ready both ways: the next call tells. The count of
// ready sockets, or SOCKET_ERROR.
int SelectGroup(std::span<WaitEntry> entries, const std::vector<std::size_t>& index,
                std::size_t from, std::size_t to, int limit_ms) {
  auto readable = std::make_unique<fd_set>();
  auto writable = std::make_unique<fd_set>();
  auto failed = std::make_unique<fd_set>();
  FD_ZERO(readable.get());
  FD_ZERO(writable.get());
  FD_ZERO(failed.get());
  for (std::size_t k = from; k < to; ++k) {
    const WaitEntry& e = entries[index[k]];
    if (e.want_read) FD_SET(Handle(*e.socket), readable.get());
    if (e.want_write) FD_SET(Handle(*e.socket), writable.get());
    FD_SET(Handle(*e.socket), failed.get());
  }
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = limit_ms % 1000 * 1000;
  int n = ::select(0, readable.get(), writable.get(), failed.get(), limit_ms < 0 ? nullptr : &tv);
  if (n <= 0) return n;
  for (std::size_t k = from; k < to; ++k) {
    WaitEntry& e = entries[index[k]];
    SOCKET h = Handle(*e.socket);
    bool bad = FD_ISSET(h, failed.get()) != 0;
    e.readable = e.want_read && (FD_ISSET(h, readable.get()) != 0 || bad);
    e.writable = e.want_write && (FD_ISSET(h, writable.get()) != 0 || bad);
  }
  return n;
}

}  // namespace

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

void WaitSockets(std::span<WaitEntry> entries, int limit_ms) {
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    WaitEntry& e = entries[i];
    e.readable = e.writable = false;
    if (e.socket == nullptr || !e.socket->Valid() || (!e.want_read && !e.want_write)) continue;
    index.push_back(i);
  }
  if (index.empty()) {
    // Windows' select refuses a set without sockets.
    if (limit_ms != 0) ::Sleep(limit_ms < 0 ? INFINITE : static_cast<DWORD>(limit_ms));
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(limit_ms, 0));
  bool grouped = index.size() > FD_SETSIZE;
  for (;;) {
    int left = limit_ms;
    if (limit_ms > 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      left = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
    }
    bool ready = false;
    bool interrupted = false;
    for (std::size_t from = 0; from < index.size(); from += FD_SETSIZE) {
      std::size_t to = std::min<std::size_t>(from + FD_SETSIZE, index.size());
      // Only the first group waits; the others are looked at in passing.
      int wait = from > 0                                        ? 0
                 : grouped && (left < 0 || left > kGroupSliceMs) ? kGroupSliceMs
                                                                 : left;
      int n = SelectGroup(entries, index, from, to, wait);
      if (n == SOCKET_ERROR) {
        // Interrupted: the wait goes on with the time left; any other
        // failure leaves the sockets for their next call to tell.
        if (::WSAGetLastError() != WSAEINTR) return;
        interrupted = true;
        break;
      }
      ready = ready || n > 0;
    }
    if (ready || (!interrupted && !grouped) || left == 0) return;
  }
}

}  // namespace varnholt::platform
