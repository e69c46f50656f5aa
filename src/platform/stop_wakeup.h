// Shared by the POSIX stop signals and file watch, which waits on it beside
// inotify; not for use outside the platform layer.
#pragma once

#include <cstdint>

namespace varnholt::platform {

// A descriptor that becomes readable once a stop is requested (the read end
// of a pipe); -1 before InstallStopSignals.
std::intptr_t StopWakeup();

}  // namespace varnholt::platform
