/*
 * Joins the process-wide stop signals to the StopSource interface through a stateless object,
 * which ProgramStop builds at its first call and then shares.
 */
#include "export/follow/stop_source.h"

#include "platform/stop_signals.h"

namespace varnholt::exporter {

namespace {

class SignalStop final : public StopSource {
 public:
  bool StopRequested() override { return platform::StopRequested(); }
  bool Pause(int milliseconds) override { return platform::PauseUnlessStopped(milliseconds); }
};

}  // namespace

StopSource& ProgramStop() {
  static SignalStop stop;
  return stop;
}

}  // namespace varnholt::exporter
