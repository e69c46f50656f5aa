// The pause after a failed delivery, for every way the exporter retries
// (a follow run's batch, an Alertmanager host left behind): 1 s after the
// first failure, doubling to 30 s, and back to 1 s once something works.
#pragma once

#include <algorithm>

namespace varnholt::exporter {

class Backoff {
 public:
  static constexpr int kFirstS = 1;
  static constexpr int kMaxS = 30;

  // The pause to take now; the next one is twice as long, up to kMaxS.
  int Next() {
    const int now = seconds_;
    seconds_ = std::min(seconds_ * 2, kMaxS);
    return now;
  }
  // The pause Next() would give, for a message before it is taken.
  int Peek() const { return seconds_; }
  void Reset() { seconds_ = kFirstS; }

 private:
  int seconds_ = kFirstS;
};

}  // namespace varnholt::exporter
