// Windows Sockets 2 backend of the client sockets: name lookup with
// getaddrinfo needs version 2.2, which StartWinsock asks for.
#include "platform/net_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/win32/helpers.h"

namespace varnholt::platform {

namespace {

SOCKET Handle(const Socket& s) { return static_cast<SOCKET>(s.Native()); }

using Clock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, rounded down and never negative: 0.4 ms left counts as 0,
// and so does a deadline already past.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Windows Sockets codes are system error codes: the system words them.
std::string SocketErrorText(int code) { return ErrorText(static_cast<DWORD>(code)); }

// Waits until the socket can be written or has failed, at most until the
// deadline. 1 writable, -1 failed, 0 time ran out.
int WaitWritable(SOCKET s, Clock::time_point deadline) {
  // select overwrites its sets, so each pass fills them anew. The time left is also worked out
  // again, so interruptions do not lengthen the wait.
  for (;;) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Windows reports a failed non-blocking connect in the exception set, not the writable one.
    // Without this set a refused connection would look like a timeout.
    FD_SET(s, &failed);
    int ms = MsLeft(deadline);
    timeval tv{};
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) return 0;
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return -1;
    }
    return FD_ISSET(s, &failed) ? -1 : 1;
  }
}

std::string Where(const std::string& host, std::uint16_t port) {
  return host + " port " + std::to_string(port);
}

// Frees the lookup result on every way out of the function that holds it. Entries point into the
// list, so it must outlive their use, and it must not be copied, as both copies would free the
// same list.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

bool Resolve(const std::string& host, std::uint16_t port, int type, AddressList& list,
             std::string& error) {
  addrinfo hints{};
  // Takes both IPv4 and IPv6 addresses, in the order the system returns them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
  if (rc != 0 || list.head == nullptr) {
    error = "cannot resolve " + host + ": " + SocketErrorText(rc);
    return false;
  }
  return true;
}

// Callers check Valid() before using the result; on failure WSAGetLastError() still has to be read
// for the cause.
Socket NewSocket(const addrinfo& a) {
  SOCKET s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  return Socket(static_cast<std::intptr_t>(s));
}

// Starts a non-blocking connect and waits for its outcome until the deadline. The socket stays
// non-blocking afterwards, which SendAll's wait for room and PeerClosed's peek rely on. On false,
// reason says why.
bool ConnectBefore(const Socket& s, const addrinfo& a, Clock::time_point deadline,
                   std::string& reason) {
  // FIONBIO is an unsigned code that ioctlsocket takes as a long.
  u_long on = 1;
  if (::ioctlsocket(Handle(s), static_cast<long>(FIONBIO), &on) != 0) {
    reason = SocketErrorText(::WSAGetLastError());
    return false;
  }
  if (::connect(Handle(s), a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0) return true;
  int code = ::WSAGetLastError();
  // These two codes mean that the connect is under way; any other is final.
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
    reason = SocketErrorText(code);
    return false;
  }
  int ready = WaitWritable(Handle(s), deadline);
  if (ready == 0) {
    reason = "no answer in time";
    return false;
  }
  // The wait only tells that the attempt is over. SO_ERROR holds its result, with 0 for success.
  int so_error = 0;
  int len = sizeof so_error;
  ::getsockopt(Handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
  if (ready < 0 || so_error != 0) {
    // When the wait failed but the socket names no error, the failure is worded as a refused
    // connection.
    reason = SocketErrorText(so_error != 0 ? so_error : WSAECONNREFUSED);
    return false;
  }
  return true;
}

// Windows Sockets 2.2 for this process, before the first socket.
bool StartWinsock(std::string& error) {
  // Started once for the process and never cleaned up: the process ends
  // with it.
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

}  // namespace

// Tries the host's addresses in turn until one connects. On failure the returned socket is not
// valid and error carries the reason of the last address tried.
Socket ConnectTcp(const std::string& host, std::uint16_t port, int limit_ms, std::string& error) {
  if (!StartWinsock(error)) return Socket();
  // One deadline covers all addresses and starts before the lookup, so a slow lookup or a silent
  // first address leaves less time for the rest.
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  AddressList list;
  if (!Resolve(host, port, SOCK_STREAM, list, error)) return Socket();
  std::string reason = "no address";
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    Socket s = NewSocket(*a);
    if (!s.Valid()) {
      reason = SocketErrorText(::WSAGetLastError());
      continue;
    }
    if (ConnectBefore(s, *a, deadline, reason)) {
      // Batches go out whole and answers are awaited: Nagle's delay would
      // only stall each round trip.
      BOOL on = TRUE;
      ::setsockopt(Handle(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
      return s;
    }
    // With no time left, a further address could only time out as well.
    if (MsLeft(deadline) == 0) break;
  }
  error = "cannot connect to " + Where(host, port) + ": " + reason;
  return Socket();
}

// Returns how many bytes the system took, which says nothing of their arrival. A count below
// data.size() means failure, with the cause in error; after a full send, or with empty data, error
// is left as it was.
std::size_t SendAll(const Socket& connection, std::string_view data, int limit_ms,
                    std::string& error) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  std::size_t done = 0;
  while (done < data.size()) {
    // send takes its length as an int, so larger data goes out in several calls.
    int length = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX));
    int n = ::send(Handle(connection), data.data() + done, length, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Code 0 stands for a send that took nothing without reporting an error; it ends the loop as
    // "nothing taken" instead of spinning.
    int code = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    if (code == WSAEINTR) continue;
    if (code == WSAEWOULDBLOCK) {
      // The send buffer is full: wait for room, then try again from the same place. The deadline
      // is looked at only here, so data that the system takes at once goes out even with a limit
      // of 0.
      int ready = WaitWritable(Handle(connection), deadline);
      if (ready == 0) {
        error = "send timed out";
        return done;
      }
      if (ready < 0) {
        error = "connection failed";
        return done;
      }
      continue;
    }
    error = "send failed: " + (code != 0 ? SocketErrorText(code) : std::string("nothing taken"));
    return done;
  }
  return done;
}

ReceiveResult ReceiveAnswer(const Socket& connection, char* buffer, std::size_t size,
                            int limit_ms) {
  return ReceiveWithin(connection, buffer, size, limit_ms);
}

// Looks at the connection without waiting or consuming data. Unread data counts as still open,
// even if the peer has closed after sending it.
bool PeerClosed(const Socket& connection) {
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(Handle(connection), &readable);
  FD_SET(Handle(connection), &failed);
  // A zero timeout makes select return at once.
  timeval tv{};
  int n = ::select(0, &readable, nullptr, &failed, &tv);
  // Nothing to report means the connection is still open; a failed select counts as closed.
  if (n <= 0) return n == SOCKET_ERROR;
  if (FD_ISSET(Handle(connection), &failed)) return true;
  char byte;
  // MSG_PEEK leaves the byte queued for the next real receive. A result of 0 is the peer's orderly
  // close.
  int r = ::recv(Handle(connection), &byte, 1, MSG_PEEK);
  if (r == 0) return true;
  return r == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

// connect on a UDP socket sends nothing: it fixes the destination, so that SendDatagram can use
// plain send. Success therefore does not show that anyone listens there. Only the first address
// found is used.
Socket OpenUdp(const std::string& host, std::uint16_t port, std::string& error) {
  if (!StartWinsock(error)) return Socket();
  AddressList list;
  if (!Resolve(host, port, SOCK_DGRAM, list, error)) return Socket();
  const addrinfo& a = *list.head;
  Socket s = NewSocket(a);
  if (!s.Valid() || ::connect(Handle(s), a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
    error = "cannot open UDP to " + Where(host, port) + ": " + SocketErrorText(::WSAGetLastError());
    return Socket();
  }
  return s;
}

// True means that the system took the whole datagram, not that it arrived. An empty one counts as
// sent when send returns 0.
bool SendDatagram(const Socket& socket, std::string_view data, std::string& error) {
  int length = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  int n;
  do {
    n = ::send(Handle(socket), data.data(), length, 0);
  } while (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR);
  if (n >= 0 && static_cast<std::size_t>(n) == data.size()) return true;
  error = "UDP send failed: " +
          (n == SOCKET_ERROR ? SocketErrorText(::WSAGetLastError()) : std::string("datagram cut"));
  return false;
}

}  // namespace varnholt::platform
