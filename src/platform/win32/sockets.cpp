// Windows Sockets backend of the decoy's sockets. The calls here are all of
// Windows Sockets 1.1, which the version requested at start-up covers.

// Windows Sockets before any <windows.h>, which include sorting would undo.
// clang-format off
#include "platform/win32/socket_handle.h"
// clang-format on

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform/internal/socket_system.h"
#include "platform/stream_io.h"
#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

// Socket keeps the handle as intptr_t; INVALID_SOCKET turns into kInvalid.
std::intptr_t ToNative(SOCKET s) { return static_cast<std::intptr_t>(s); }

bool OutOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

}  // namespace

void Socket::Close() {
  if (native_ == kInvalid) return;
  ::closesocket(static_cast<SOCKET>(native_));
  native_ = kInvalid;
}

Status StartSockets() {
  // Each listener starts Windows Sockets for itself; the count that
  // WSAStartup keeps is never lowered again, the process ends with it.
  WSADATA data;
  int rc = ::WSAStartup(MAKEWORD(1, 1), &data);
  if (rc != 0) {
    return Failure{"cannot start Windows Sockets 1.1: " + ErrorText(static_cast<DWORD>(rc))};
  }
  return {};
}

Result<Socket> ListenTcp(std::uint16_t port, int backlog) {
  Socket s(ToNative(::socket(AF_INET, SOCK_STREAM, 0)));
  if (!s.Valid()) return LastSocketError();
  // No SO_REUSEADDR here: on Windows it would let a second socket take over
  // a bound port. Exclusive use makes a taken port fail to bind instead.
  BOOL on = TRUE;
  ::setsockopt(Handle(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_ANY);
  if (::bind(Handle(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(Handle(s), backlog) != 0) {
    return LastSocketError();
  }
  return s;
}

AcceptResult AcceptConnection(const Socket& listener, int limit_ms) {
  AcceptResult result;
  sockaddr_in addr{};
  int len = sizeof addr;
  SOCKET s;
  int error = 0;
  do {
    s = ::accept(Handle(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    error = s == INVALID_SOCKET ? ::WSAGetLastError() : 0;
  } while (error == WSAEINTR);
  if (s == INVALID_SOCKET) {
    result.status =
        OutOfDescriptors(error) ? AcceptStatus::kOutOfDescriptors : AcceptStatus::kFailed;
    return result;
  }
  result.connection = Socket(ToNative(s));
  // The send limit, in milliseconds in a DWORD (0 means none, as on POSIX).
  // Windows leaves a socket's state undefined after a receive time-out, so
  // the receive limit is no socket option: ReceiveInTime waits for it.
  DWORD ms = static_cast<DWORD>(std::max(limit_ms, 0));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  std::memcpy(result.client_octets.data(), &addr.sin_addr.s_addr, 4);
  result.status = AcceptStatus::kAccepted;
  return result;
}

bool SendBlock(const Socket& connection, const char* data, std::size_t size) {
  // Windows raises no signal for a vanished peer; send just fails.
  int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int sent;
  do {
    sent = ::send(Handle(connection), data, length, 0);
  } while (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

Result<Receipt> ReceiveInTime(const Socket& connection, char* buffer, std::size_t size) {
  // The connection's limit is the send limit AcceptConnection gave it.
  DWORD limit_ms = 0;
  int len = sizeof limit_ms;
  ::getsockopt(Handle(connection), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&limit_ms),
               &len);
  // 0 is no limit, as for the send.
  int wait = limit_ms == 0 ? -1 : static_cast<int>(std::min<DWORD>(limit_ms, INT_MAX));
  WaitEntry entry{&connection, true, false};
  WaitSockets(std::span<WaitEntry>(&entry, 1), wait);
  if (!entry.readable) return Receipt{};
  // Readable: this receive on the blocking socket does not wait.
  return ReceiveSome(connection, buffer, size);
}

}  // namespace varnholt::platform
