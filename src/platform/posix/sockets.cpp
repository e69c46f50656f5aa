#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal/socket_system.h"
#include "platform/posix/helpers.h"

namespace varnholt::platform {

namespace {

// Sets a send or a receive time limit (SO_SNDTIMEO, SO_RCVTIMEO).
void SetLimit(int fd, int option, int limit_ms) {
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void Socket::Close() {
  if (native_ == kInvalid) return;
  // No retry on EINTR: on Linux the descriptor is gone either way.
  ::close(static_cast<int>(native_));
  native_ = kInvalid;
}

Status StartSockets() { return {}; }

Result<Socket> ListenTcp(std::uint16_t port, int backlog) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return socket_system::SocketError(errno);
  // A restart must not be refused while old connections sit in TIME_WAIT;
  // Linux still refuses a second listener on the same port.
  int on = 1;
  ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(Fd(s), backlog) != 0) {
    return socket_system::SocketError(errno);
  }
  return s;
}

AcceptResult AcceptConnection(const Socket& listener, int limit_ms) {
  // An accepted connection inherits the listener's time limits, so they are
  // set on the listener once rather than on every visitor; each listener
  // accepts on a thread of its own, which keeps this note per thread. The
  // receive limit bounds the accept too: EAGAIN after it is no failure.
  thread_local int limited_fd = -1;
  thread_local int limited_ms = -1;
  if (Fd(listener) != limited_fd || limit_ms != limited_ms) {
    SetLimit(Fd(listener), SO_SNDTIMEO, limit_ms);
    SetLimit(Fd(listener), SO_RCVTIMEO, limit_ms);
    limited_fd = Fd(listener);
    limited_ms = limit_ms;
  }
  AcceptResult result;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    bool exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    bool none = errno == EAGAIN || errno == EWOULDBLOCK;
    result.status = exhausted ? AcceptStatus::kOutOfDescriptors
                    : none    ? AcceptStatus::kNone
                              : AcceptStatus::kFailed;
    return result;
  }
  result.connection = Socket(fd);
  std::memcpy(result.client_octets.data(), &addr.sin_addr.s_addr, 4);
  result.status = AcceptStatus::kAccepted;
  return result;
}

bool SendBlock(const Socket& connection, const char* data, std::size_t size) {
  ssize_t sent;
  do {
    sent = ::send(Fd(connection), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

Result<Receipt> ReceiveInTime(const Socket& connection, char* buffer, std::size_t size) {
  // A plain receive: the socket's own limit (SO_RCVTIMEO, inherited from
  // the listener) ends it with EAGAIN. An interrupted one starts its limit
  // over; the decoy's threads take no signals.
  return ReceiveOnce(connection, buffer, size, 0);
}

}  // namespace varnholt::platform
