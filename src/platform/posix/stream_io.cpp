// POSIX backend of the non-blocking streams: the accept and the wait (the
// rest is in ../stream_io.cpp over socket_system.cpp).
#include "platform/stream_io.h"
#include "platform/posix/helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace varnholt::platform {

namespace {

}  // namespace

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
