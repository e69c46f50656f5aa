// inotify on Linux: a watch on the directory, so that the name is followed
// through renames and re-creation; elsewhere Wait only pauses.
#include "platform/file_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/internal/stop_wakeup.h"
#include "platform/stop_signals.h"

#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace varnholt::platform {

struct FileWatch::Impl {
  int fd = -1;
  std::string base;  // the file's own name within the directory
};

FileWatch::FileWatch(const char* name) : impl_(std::make_unique<Impl>()) {
#if defined(__linux__)
  std::string path(name);
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  impl_->base = slash == std::string::npos ? path : path.substr(slash + 1);
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->fd < 0) return;
  // Appends and truncations show as IN_MODIFY; the rest are the name
  // coming and going.
  constexpr std::uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(impl_->fd, dir.c_str(), kEvents) < 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
#else
  (void)name;
#endif
}

FileWatch::~FileWatch() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool FileWatch::Watching() const { return impl_->fd >= 0; }

bool FileWatch::Wait(int limit_ms) {
  pollfd fds[2] = {{static_cast<int>(StopWakeup()), POLLIN, 0}, {impl_->fd, POLLIN, 0}};
  if (impl_->fd < 0) {
    PauseUnlessStopped(limit_ms);
    return true;
  }
#if defined(__linux__)
  // Events for other files of the directory (our own output, say) do not
  // end the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[0].revents != 0) return false;
    if (fds[1].revents == 0) continue;
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
            (event->len > 0 && impl_->base == event->name)) {
          relevant = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (relevant) return true;
  }
#else
  return true;
#endif
}

}  // namespace varnholt::platform
