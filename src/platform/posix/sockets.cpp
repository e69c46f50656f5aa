#include "platform/sockets.h"
#include "platform/posix/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnholt::platform {

namespace {

// Waits for one descriptor; true when it is ready before the limit.
bool PollOne(int fd, short events, int limit_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, limit_ms);
    if (n >= 0) return n == 1;
    if (errno != EINTR) return true;  // let the following call report it
  }
}

void SetSendLimit(int fd, int limit_ms) {
  timeval tv{};
  tv.tv_sec = limit_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((limit_ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
  if (!s.Valid()) return Failure{std::strerror(errno)};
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
    return Failure{std::strerror(errno)};
  }
  return s;
}

AcceptResult AcceptConnection(const Socket& listener, int send_limit_ms) {
  // An accepted connection inherits the listener's send limit, so the limit
  // is set on the listener once rather than on every visitor. Each listener
  // accepts on a thread of its own, which keeps this note per thread.
  thread_local int limited_fd = -1;
  thread_local int limited_ms = -1;
  if (Fd(listener) != limited_fd || send_limit_ms != limited_ms) {
    SetSendLimit(Fd(listener), send_limit_ms);
    limited_fd = Fd(listener);
    limited_ms = send_limit_ms;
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
    result.status = exhausted ? AcceptStatus::kOutOfDescriptors : AcceptStatus::kFailed;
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

ReceiveResult ReceiveWithin(const Socket& connection, char* buffer, std::size_t size,
                            int limit_ms) {
  ReceiveResult result;
  if (!PollOne(Fd(connection), POLLIN, limit_ms)) {
    result.status = ReceiveStatus::kTimedOut;
    return result;
  }
  ssize_t n;
  do {
    n = ::recv(Fd(connection), buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    result.status = ReceiveStatus::kData;
    result.bytes = static_cast<std::size_t>(n);
  } else {
    result.status = n == 0 ? ReceiveStatus::kClosed : ReceiveStatus::kFailed;
  }
  return result;
}

void WaitReadable(std::span<const Socket* const> sockets, std::span<bool> ready, int limit_ms) {
  std::vector<pollfd> fds(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) fds[i] = {Fd(*sockets[i]), POLLIN, 0};
  int n = ::poll(fds.data(), fds.size(), limit_ms);
  for (std::size_t i = 0; i < sockets.size(); ++i) ready[i] = n > 0 && fds[i].revents != 0;
}

}  // namespace varnholt::platform
