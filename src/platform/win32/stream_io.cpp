// Windows Sockets 2 backend of the non-blocking streams: the accept and the
// wait (the rest is in ../stream_io.cpp over socket_system.cpp). The wait
// is a select over sets sized for the largest wait the header allows.
#define FD_SETSIZE 1100
#include "platform/stream_io.h"

#include <winsock2.h>

#include <algorithm>
#include <utility>

namespace varnholt::platform {

namespace {

SOCKET Handle(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

}  // namespace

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
