#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "platform/internal/console_state.h"

namespace varnholt::platform {

namespace {

// Every port needs a listening descriptor and each visitor one more.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void SendTerminalStreamToNull(int fd) {
  if (!::isatty(fd)) return;
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  ::dup2(null, fd);
  if (null != fd) ::close(null);
}

}  // namespace

void InitializePlatform() {
  RaiseDescriptorLimit();
  // With the stop signals, a visitor or a reader of our output that goes
  // away becomes a failed write instead of our end.
  PrepareConsole();
}

void HideConsole() {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return;  // cannot detach: stay in the foreground
  if (child > 0) EndProcess(0);
  ::setsid();
  // The terminal now belongs to the shell again; leave its modes alone.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) SendTerminalStreamToNull(fd);
}

void EndProcess(int code) {
  RestoreConsoleModes();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace varnholt::platform
