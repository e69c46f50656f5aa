#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/internal/stop_wakeup.h"

namespace varnholt::platform {

namespace {

std::atomic<bool> g_stop{false};
// Written once by the handler: non-blocking, so a full pipe cannot hold up
// a signal handler, and closed on exec, so no child inherits it.
int g_pipe[2] = {-1, -1};

// Only what is safe in a signal handler; the interrupted code still finds
// its errno as it was.
void OnStopSignal(int) {
  int saved = errno;
  g_stop.store(true);
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

void CatchStopSignal(int signal_number) {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal_number, &sa, nullptr);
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
  CatchStopSignal(SIGINT);
  CatchStopSignal(SIGTERM);
}

void StopOnHangUp() { CatchStopSignal(SIGHUP); }

bool StopRequested() { return g_stop.load(); }

bool PauseUnlessStopped(int milliseconds) {
  pollfd fd{g_pipe[0], POLLIN, 0};
  if (!g_stop.load()) ::poll(&fd, g_pipe[0] >= 0 ? 1 : 0, milliseconds);
  return g_stop.load();
}

std::intptr_t StopWakeup() { return g_pipe[0]; }

}  // namespace varnholt::platform
