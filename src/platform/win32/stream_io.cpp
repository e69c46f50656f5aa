// Windows Sockets 2 backend of the non-blocking streams. The wait is a
// select over sets sized for the largest wait the header allows.
#define FD_SETSIZE 1100
#include "platform/stream_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

SOCKET Handle(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

std::string SocketErrorText(int code) { return ErrorText(static_cast<DWORD>(code)); }

std::string Where(const std::string& host, std::uint16_t port) {
  return host + " port " + std::to_string(port);
}

// Started once for the process and never cleaned up: the process ends with
// it. Name lookup needs version 2.2.
bool StartWinsock(std::string& error) {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) {
    error = "cannot start Windows Sockets 2.2: " + SocketErrorText(rc);
    return false;
  }
  return true;
}

int Clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

Result<Socket> ListenOn(const std::string& host, std::uint16_t port, int backlog) {
  std::string error;
  if (!StartWinsock(error)) return Failure{error};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    return Failure{"cannot resolve " + host + ": " + SocketErrorText(rc)};
  }
  Socket s(static_cast<std::intptr_t>(::socket(list->ai_family, SOCK_STREAM, 0)));
  std::string reason;
  if (!s.Valid()) {
    reason = SocketErrorText(::WSAGetLastError());
  } else {
    // Exclusive use: a taken port fails to bind instead of being shared.
    BOOL on = TRUE;
    ::setsockopt(Handle(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
    if (::bind(Handle(s), list->ai_addr, static_cast<int>(list->ai_addrlen)) != 0 ||
        ::listen(Handle(s), backlog) != 0 || !MakeNonBlocking(s)) {
      reason = SocketErrorText(::WSAGetLastError());
      s.Close();
    }
  }
  ::freeaddrinfo(list);
  if (!s.Valid()) return Failure{"cannot listen on " + Where(host, port) + ": " + reason};
  return s;
}

Accepted AcceptWaiting(const Socket& listener) {
  for (;;) {
    SOCKET s = ::accept(Handle(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      Socket connection(static_cast<std::intptr_t>(s));
      if (!MakeNonBlocking(connection)) return Accepted{AcceptOutcome::kFailed, Socket()};
      return Accepted{AcceptOutcome::kAccepted, std::move(connection)};
    }
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return Accepted{AcceptOutcome::kNone, Socket()};
    if (code == WSAEMFILE || code == WSAENOBUFS) {
      return Accepted{AcceptOutcome::kOutOfDescriptors, Socket()};
    }
    return Accepted{AcceptOutcome::kFailed, Socket()};
  }
}

bool MakeNonBlocking(const Socket& socket) {
  // FIONBIO is an unsigned code that ioctlsocket takes as a long.
  u_long on = 1;
  return ::ioctlsocket(Handle(socket), static_cast<long>(FIONBIO), &on) == 0;
}

IoResult ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    int n = ::recv(Handle(socket), buffer, Clamp(size), 0);
    if (n > 0) return IoResult{IoOutcome::kDone, static_cast<std::size_t>(n)};
    if (n == 0) return IoResult{IoOutcome::kClosed, 0};
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return IoResult{IoOutcome::kWouldBlock, 0};
    return IoResult{IoOutcome::kFailed, 0};
  }
}

IoResult SendSome(const Socket& socket, std::string_view data) {
  for (;;) {
    int n = ::send(Handle(socket), data.data(), Clamp(data.size()), 0);
    if (n >= 0) return IoResult{IoOutcome::kDone, static_cast<std::size_t>(n)};
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) return IoResult{IoOutcome::kWouldBlock, 0};
    return IoResult{IoOutcome::kFailed, 0};
  }
}

void WaitSockets(std::span<WaitEntry> entries, int limit_ms) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  std::size_t count = 0;
  for (WaitEntry& e : entries) {
    e.readable = e.writable = false;
    if (e.socket == nullptr || !e.socket->Valid() || (!e.want_read && !e.want_write)) continue;
    if (count == FD_SETSIZE) break;
    ++count;
    if (e.want_read) FD_SET(Handle(*e.socket), &readable);
    if (e.want_write) FD_SET(Handle(*e.socket), &writable);
    FD_SET(Handle(*e.socket), &failed);
  }
  if (count == 0) {
    // Windows' select refuses a set without sockets.
    if (limit_ms > 0) ::Sleep(static_cast<DWORD>(limit_ms));
    return;
  }
  timeval tv{};
  tv.tv_sec = std::max(limit_ms, 0) / 1000;
  tv.tv_usec = std::max(limit_ms, 0) % 1000 * 1000;
  int n = ::select(0, &readable, &writable, &failed, limit_ms < 0 ? nullptr : &tv);
  if (n <= 0) return;
  for (WaitEntry& e : entries) {
    if (e.socket == nullptr || !e.socket->Valid()) continue;
    SOCKET h = Handle(*e.socket);
    bool bad = FD_ISSET(h, &failed) != 0;
    e.readable = e.want_read && (FD_ISSET(h, &readable) != 0 || bad);
    e.writable = e.want_write && (FD_ISSET(h, &writable) != 0 || bad);
  }
}

}  // namespace varnholt::platform
