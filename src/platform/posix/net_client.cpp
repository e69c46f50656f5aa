/*
 * Opens TCP and UDP sockets to a named host, sends and receives on them, and tells whether a peer
 * has gone. ConnectTcp and SendAll each turn their limit into one steady-clock deadline, which
 * PollUntil counts down, so interrupted waits and repeated attempts share the same span. Failures
 * to open or send come back as an empty socket, a short count or false, with the reason in the
 * caller's error string.
 */
#include "platform/net_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace varnholt::platform {

namespace {

int Fd(const Socket& s) { return static_cast<int>(s.Native()); }

using Clock = std::chrono::steady_clock;

// Never below 0, since a negative timeout would make poll wait without end; less than a whole
// millisecond counts as 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on one descriptor until the deadline; the revents seen,
// 0 when the time ran out.
short PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew each round, so a signal does not lengthen the wait. Past
    // the deadline, poll still looks once without waiting.
    int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    // Nonzero, so that callers can tell a failed poll from a timeout.
    if (errno != EINTR) return POLLERR;
  }
}

std::string Where(const std::string& host, std::uint16_t port) {
  return host + " port " + std::to_string(port);
}

// Frees the getaddrinfo list on every return path of the function that holds it.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) ::freeaddrinfo(head);
  }
};

bool Resolve(const std::string& host, std::uint16_t port, int type, AddressList& list,
             std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_ADDRCONFIG;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return false;
  }
  return true;
}

// A connect that gives up at the deadline; the socket stays non-blocking.
bool ConnectBefore(const Socket& s, const addrinfo& a, Clock::time_point deadline,
                   std::string& reason) {
  int fd = Fd(s);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen);
  if (rc == 0) return true;
  // EINTR counts as in progress too: the connection goes on being set up, and a second connect
  // would fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) {
    reason = std::strerror(errno);
    return false;
  }
  if (PollUntil(fd, POLLOUT, deadline) == 0) {
    reason = "no answer in time";
    return false;
  }
  // Becoming writable only means that the attempt has ended; SO_ERROR tells how, with 0 for
  // success.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) {
    reason = std::strerror(so_error);
    return false;
  }
  return true;
}

}  // namespace


Socket ConnectTcp(const std::string& host, std::uint16_t port, int limit_ms, std::string& error) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  AddressList list;
  if (!Resolve(host, port, SOCK_STREAM, list, error)) return Socket();
  // Overwritten by each failed address, so the final error tells only about the last one tried.
  std::string reason = "no address";
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) {
      reason = std::strerror(errno);
      continue;
    }
    if (ConnectBefore(s, *a, deadline, reason)) {
      // Batches go out whole and answers are awaited: Nagle's delay would
      // only stall each round trip.
      int on = 1;
      ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return s;
    }
    // All addresses share the deadline, so one that never answers can use it up and leave the
    // later ones untried.
    if (MsLeft(deadline) == 0) break;
  }
  error = "cannot connect to " + Where(host, port) + ": " + reason;
  return Socket();
}

// Returns how many bytes the kernel took, and sets error only when that is less than data.size().
// Bytes taken need not have reached the peer yet.
std::size_t SendAll(const Socket& connection, std::string_view data, int limit_ms,
                    std::string& error) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_DONTWAIT makes a full buffer show as EAGAIN, so that the waiting is done in PollUntil
    // under the deadline. MSG_NOSIGNAL gives EPIPE for a closed connection instead of raising
    // SIGPIPE.
    ssize_t n =
        ::send(Fd(connection), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // If 600 of 1000 bytes are taken, the next send starts at offset 600 with 400 left.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short ready = PollUntil(Fd(connection), POLLOUT, deadline);
      if (ready == 0) {
        error = "send timed out";
        return done;
      }
      if ((ready & POLLOUT) == 0) {
        error = "connection failed";
        return done;
      }
      continue;
    }
    error = std::string("send failed: ") + (n < 0 ? std::strerror(errno) : "nothing taken");
    return done;
  }
  return done;
}

ReceiveResult ReceiveAnswer(const Socket& connection, char* buffer, std::size_t size,
                            int limit_ms) {
  // Linux drops quick-ack mode again by itself, so it is asked for anew on
  // every receive.
  int on = 1;
  ::setsockopt(Fd(connection), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  ReceiveResult result = ReceiveWithin(connection, buffer, size, limit_ms);
  ::setsockopt(Fd(connection), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return result;
}

bool PeerClosed(const Socket& connection) {
  pollfd p{Fd(connection), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  ssize_t r;
  do {
    // Readable means either data or the end of the stream. Peeking tells them apart and leaves the
    // byte for the next receive; 0 is the peer's orderly close.
    r = ::recv(Fd(connection), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

Socket OpenUdp(const std::string& host, std::uint16_t port, std::string& error) {
  AddressList list;
  if (!Resolve(host, port, SOCK_DGRAM, list, error)) return Socket();
  const addrinfo* a = list.head;
  Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  // connect sends nothing on a UDP socket; it fixes the peer, so that SendDatagram can call send
  // without an address. Only the first resolved address is used.
  if (!s.Valid() || ::connect(Fd(s), a->ai_addr, a->ai_addrlen) != 0) {
    error = "cannot open UDP to " + Where(host, port) + ": " + std::strerror(errno);
    return Socket();
  }
  return s;
}

bool SendDatagram(const Socket& socket, std::string_view data, std::string& error) {
  ssize_t n;
  do {
    n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A datagram is one unit, so a short count is a failure here, not a place to carry on from as in
  // SendAll.
  if (n >= 0 && static_cast<std::size_t>(n) == data.size()) return true;
  error = std::string("UDP send failed: ") + (n < 0 ? std::strerror(errno) : "datagram cut");
  return false;
}

}  // namespace varnholt::platform
