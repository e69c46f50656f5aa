#include "platform/stream_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnholt::platform {

namespace {

int Fd(const Socket& s) { return static_cast<int>(s.Native()); }

std::string Where(const std::string& host, std::uint16_t port) {
  return host + " port " + std::to_string(port);
}

}  // namespace

Result<Socket> ListenOn(const std::string& host, std::uint16_t port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    return Failure{"cannot resolve " + host + ": " + ::gai_strerror(rc)};
  }
  Socket s(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  std::string reason;
  if (!s.Valid()) {
    reason = std::strerror(errno);
  } else {
    // A restart must not be refused while old connections sit in TIME_WAIT.
    int on = 1;
    ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(Fd(s), list->ai_addr, list->ai_addrlen) != 0 || ::listen(Fd(s), backlog) != 0) {
      reason = std::strerror(errno);
      s.Close();
    }
  }
  ::freeaddrinfo(list);
  if (!s.Valid()) return Failure{"cannot listen on " + Where(host, port) + ": " + reason};
  return s;
}

Accepted AcceptWaiting(const Socket& listener) {
  for (;;) {
    int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Accepted{AcceptOutcome::kAccepted, Socket(fd)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted{AcceptOutcome::kNone, Socket()};
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      return Accepted{AcceptOutcome::kOutOfDescriptors, Socket()};
    }
    return Accepted{AcceptOutcome::kFailed, Socket()};
  }
}

bool MakeNonBlocking(const Socket& socket) {
  int flags = ::fcntl(Fd(socket), F_GETFL);
  return flags >= 0 && ::fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

IoResult ReceiveSome(const Socket& socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(Fd(socket), buffer, size, MSG_DONTWAIT);
    if (n > 0) return IoResult{IoOutcome::kDone, static_cast<std::size_t>(n)};
    if (n == 0) return IoResult{IoOutcome::kClosed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoOutcome::kWouldBlock, 0};
    return IoResult{IoOutcome::kFailed, 0};
  }
}

IoResult SendSome(const Socket& socket, std::string_view data) {
  for (;;) {
    ssize_t n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return IoResult{IoOutcome::kDone, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoOutcome::kWouldBlock, 0};
    return IoResult{IoOutcome::kFailed, 0};
  }
}

void WaitSockets(std::span<WaitEntry> entries, int limit_ms) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  fds.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    WaitEntry& e = entries[i];
    e.readable = e.writable = false;
    if (e.socket == nullptr || !e.socket->Valid() || (!e.want_read && !e.want_write)) continue;
    short events = static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    fds.push_back(pollfd{Fd(*e.socket), events, 0});
    index.push_back(i);
  }
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), limit_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    short r = fds[k].revents;
    WaitEntry& e = entries[index[k]];
    bool failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    e.readable = e.want_read && ((r & POLLIN) != 0 || failed);
    e.writable = e.want_write && ((r & POLLOUT) != 0 || failed);
  }
}

}  // namespace varnholt::platform
