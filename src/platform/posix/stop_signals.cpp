#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/stop_wakeup.h"

namespace varnholt::platform {

namespace {

std::atomic<bool> g_stop{false};
int g_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  int saved = errno;
  g_stop.store(true);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void InstallStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  if (g_pipe[0] >= 0) return;
  if (::pipe(g_pipe) == 0) {
    for (int fd : g_pipe) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() { return g_stop.load(); }

bool PauseUnlessStopped(int milliseconds) {
  pollfd fd{g_pipe[0], POLLIN, 0};
  if (!g_stop.load()) ::poll(&fd, g_pipe[0] >= 0 ? 1 : 0, milliseconds);
  return g_stop.load();
}

std::intptr_t StopWakeup() { return g_pipe[0]; }

}  // namespace varnholt::platform
