// Requests to stop from outside: SIGINT and SIGTERM on POSIX, Ctrl-C,
// Ctrl-Break and the console's close on Windows. After InstallStopSignals
// they no longer end the process; the program asks StopRequested and ends
// itself. Also makes a vanished reader of a pipe a write error instead of a
// signal.
#pragma once

namespace varnholt::platform {

void InstallStopSignals();

bool StopRequested();

// Pauses about milliseconds, less when a stop is requested; a negative
// milliseconds waits for the stop. True when a stop has been requested.
bool PauseUnlessStopped(int milliseconds);

}  // namespace varnholt::platform
