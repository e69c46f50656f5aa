// What the platform's own waits need of the stop requests (stop_signals.h):
// the console's key reader and the file watch wait on it beside their own
// input. Not for use outside src/platform.
#pragma once

#include <cstdint>

namespace varnholt::platform {

// The native object that becomes ready once a stop is requested and stays
// so: on POSIX the read end of a pipe, readable from then on (never read);
// on Windows a manual-reset event, set from then on. -1 on POSIX and null
// on Windows before InstallStopSignals, or when it could not be made.
std::intptr_t StopWakeup();

// POSIX only: takes SIGHUP, the loss of the controlling terminal, as a
// request to stop as well. The decoy's console asks for it.
void StopOnHangUp();

}  // namespace varnholt::platform
