// The native handle of a socket and the words for a failed socket call,
// for this backend's socket files; not for use outside src/platform/win32.
// Windows Sockets must come before any <windows.h>, so this is apart from
// helpers.h.
#pragma once

#include <winsock2.h>

#include "platform/internal/socket_system.h"
#include "platform/sockets.h"

namespace varnholt::platform {

// The SOCKET that a socket owns.
inline SOCKET Handle(const Socket& socket) { return static_cast<SOCKET>(socket.Native()); }

// The failure of the last Windows Sockets call, in the system's words.
inline Failure LastSocketError() { return socket_system::SocketError(::WSAGetLastError()); }

}  // namespace varnholt::platform
