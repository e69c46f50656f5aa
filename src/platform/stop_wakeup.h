// Shared by a backend's stop signals and file watch; not for use outside the
// platform layer.
#pragma once

#include <cstdint>

namespace varnholt::platform {

// A native waitable object that becomes ready once a stop is requested (the
// read end of a pipe on POSIX, a manual-reset event on Windows); -1 before
// InstallStopSignals.
std::intptr_t StopWakeup();

}  // namespace varnholt::platform
