// Windows Sockets 2 backend of the non-blocking streams: the accept (the
// sends, the receives and the wait are in socket_system.cpp).

// Windows Sockets before any <windows.h>, which include sorting would undo.
// clang-format off
#include "platform/win32/socket_handle.h"
// clang-format on

#include "platform/stream_io.h"

#include <utility>

#include "platform/internal/socket_system.h"

namespace varnholt::platform {

Accepted AcceptWaiting(const Socket& listener) {
  for (;;) {
    SOCKET s = ::accept(Handle(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      Socket connection(static_cast<std::intptr_t>(s));
      if (!socket_system::MakeNonBlocking(connection)) {
        return Accepted{AcceptOutcome::kFailed, Socket()};
      }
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

}  // namespace varnholt::platform
