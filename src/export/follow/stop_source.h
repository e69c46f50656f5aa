// What ends an export from outside, and the pauses that a stop cuts short.
// The program's own source is its stop signals; a test hands in its own.
#pragma once

namespace varnholt::exporter {

class StopSource {
 public:
  virtual ~StopSource() = default;

  // True once a stop has been asked for; stays true.
  virtual bool StopRequested() = 0;

  // Pauses about milliseconds, less when a stop comes. True when a stop has
  // been asked for.
  virtual bool Pause(int milliseconds) = 0;
};

// SIGINT and SIGTERM (Ctrl-C, Ctrl-Break on Windows), by
// platform/stop_signals.h.
StopSource& ProgramStop();

}  // namespace varnholt::exporter
