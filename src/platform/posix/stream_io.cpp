// POSIX backend of the non-blocking streams: the accept (the sends, the
// receives and the wait are in socket_system.cpp).
#include "platform/stream_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/posix/helpers.h"

namespace varnholt::platform {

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

}  // namespace varnholt::platform
