// Windows Sockets backend. Only calls of Windows Sockets 1.1 are used, so
// that the version requested at start-up covers all of them.

// Up to a thousand held connections are waited on at once; the
// default set of 64 sockets is far too small for that.
#define FD_SETSIZE 1100
#include "platform/sockets.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

SOCKET Handle(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

// Socket keeps the handle as intptr_t; INVALID_SOCKET turns into kInvalid.
std::intptr_t ToNative(SOCKET s) { return static_cast<std::intptr_t>(s); }

// select takes a relative time; a negative limit waits without end.
timeval ToTimeval(int limit_ms) {
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = (limit_ms % 1000) * 1000;
  return tv;
}

// Waits for one socket; true when it is ready before the limit, and on a
// failed wait, so that the following call reports the error.
bool WaitOne(SOCKET s, int limit_ms) {
  fd_set readable;
  fd_set failed;
  for (;;) {
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(s, &readable);
    FD_SET(s, &failed);
    timeval tv = ToTimeval(limit_ms);
    int n = ::select(0, &readable, nullptr, &failed, limit_ms < 0 ? nullptr : &tv);
    if (n >= 0) return n > 0;
    if (::WSAGetLastError() != WSAEINTR) return true;
  }
}

void SetSendLimit(SOCKET s, int limit_ms) {
  // Windows takes the send time limit as milliseconds in a DWORD; 0 means
  // no limit, as on POSIX.
  DWORD ms = static_cast<DWORD>(std::max(limit_ms, 0));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

std::string SocketErrorText() { return ErrorText(static_cast<DWORD>(::WSAGetLastError())); }

bool OutOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

// One select over up to FD_SETSIZE sockets; marks the ready ones. Windows
// reports a failed connection in the exception set, so both count.
void SelectGroup(const std::vector<SOCKET>& group, const std::vector<std::size_t>& index,
                 std::span<bool> ready, int limit_ms) {
  auto readable = std::make_unique<fd_set>();
  auto failed = std::make_unique<fd_set>();
  FD_ZERO(readable.get());
  FD_ZERO(failed.get());
  for (SOCKET s : group) {
    FD_SET(s, readable.get());
    FD_SET(s, failed.get());
  }
  timeval tv = ToTimeval(limit_ms);
  int n;
  do {
    n = ::select(0, readable.get(), nullptr, failed.get(), limit_ms < 0 ? nullptr : &tv);
  } while (n < 0 && ::WSAGetLastError() == WSAEINTR);
  if (n <= 0) return;
  for (std::size_t k = 0; k < group.size(); ++k) {
    ready[index[k]] = FD_ISSET(group[k], readable.get()) || FD_ISSET(group[k], failed.get());
  }
}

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
  if (!s.Valid()) return Failure{SocketErrorText()};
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
    return Failure{SocketErrorText()};
  }
  return s;
}

AcceptResult AcceptConnection(const Socket& listener, int send_limit_ms) {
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
  SetSendLimit(s, send_limit_ms);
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

ReceiveResult ReceiveWithin(const Socket& connection, char* buffer, std::size_t size,
                            int limit_ms) {
  ReceiveResult result;
  if (!WaitOne(Handle(connection), limit_ms)) {
    result.status = ReceiveStatus::kTimedOut;
    return result;
  }
  int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int n;
  do {
    n = ::recv(Handle(connection), buffer, length, 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  if (n > 0) {
    result.status = ReceiveStatus::kData;
    result.bytes = static_cast<std::size_t>(n);
  } else {
    result.status = n == 0 ? ReceiveStatus::kClosed : ReceiveStatus::kFailed;
  }
  return result;
}

void WaitReadable(std::span<const Socket* const> sockets, std::span<bool> ready, int limit_ms) {
  std::fill(ready.begin(), ready.end(), false);
  // Windows' select refuses a set without sockets and fails as a whole on
  // an invalid one, so those are left out and an empty wait just sleeps.
  std::vector<SOCKET> group;
  std::vector<std::size_t> index;
  bool waited = false;
  for (std::size_t i = 0; i <= sockets.size(); ++i) {
    bool last = i == sockets.size();
    if (!last && sockets[i]->Valid()) {
      group.push_back(Handle(*sockets[i]));
      index.push_back(i);
    }
    if (group.size() == FD_SETSIZE || (last && !group.empty())) {
      // Only the first group waits; any further one is looked at in passing.
      SelectGroup(group, index, ready, waited ? 0 : limit_ms);
      waited = true;
      group.clear();
      index.clear();
    }
  }
  if (!waited && limit_ms != 0) ::Sleep(limit_ms < 0 ? INFINITE : static_cast<DWORD>(limit_ms));
}

}  // namespace varnholt::platform
