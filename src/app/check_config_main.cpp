// varnholt-check-config: run by the service before the decoy starts, in the
// decoy's working directory. Reads config.ini with the decoy's own reader,
// so the two cannot disagree, and refuses a console flag of 0: the decoy
// would detach into the background, its first process would end with exit
// 0, and the service manager would take that as the service's end.
// Exit 0: the decoy may start; 1: it must not (the reason is on stderr).
#include <string>

#include "config/config_file.h"
#include "platform/console.h"

int main() {
  namespace platform = varnholt::platform;
  const varnholt::config::StartupConfig config = varnholt::config::LoadStartupConfig();
  if (config.hide_console) {
    platform::WriteErrorLine(
        "varnholt-check-config: config.ini has 0 at position 11 (hide the console), which makes "
        "the decoy detach and the service end at once; set position 11 to 1 in "
        "/etc/varnholt/config.ini");
    return 1;
  }
  if (config.ports.empty()) {
    platform::WriteErrorLine(
        "varnholt-check-config: warning: config.ini names no port from position 26 on (or is "
        "missing): the decoy will listen on nothing");
  }
  return 0;
}
