// The alertmanager:// destination: batches of alerts posted to every
// Alertmanager of a cluster, as Prometheus posts them (the cluster itself
// de-duplicates its notifications).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export/sinks/sink.h"
#include "http/http_client.h"

namespace varnholt::exporter {

// What the sink's own threads use while posts go on after Deliver has
// returned; each is called from those threads and must be safe there.
struct AlertmanagerCalls {
  // True once the program is to stop: every post then ends at once.
  std::function<bool()> stop_requested;
  // A host failed a request that another host took (a request that every
  // host fails is the caller's failure, and not counted here).
  std::function<void()> attempt_failed;
};

// A sink that takes the lines of Format::kAlertmanager: each non-empty
// line is one alert; an empty one (a disconnect) is delivered at once.
// Alerts go out in requests of at most 1000 alerts or 1 MiB, each posted
// to POST /api/v2/alerts of every host at once, each host on a thread of
// its own. A request is delivered once one host answers 2xx, without
// waiting for the others: a host still busy gets the next requests after
// the one it posts (up to 4 MiB waiting, beyond which it counts as
// failing). When only some hosts fail, standard error says which host
// answered what (once, and again when it works again); such a host is
// left out of the next requests for 1 s from the end of its failed
// attempt, doubling to 30 s, while another accepts them. When all fail,
// Error() has each host's answer. Destruction waits for the posts under
// way, which a stop ends.
//
// Alertmanager holds its alerts in memory only: a restart loses those it
// had not yet notified of. So, as Prometheus does, every alert delivered is
// held and posted to every host again each kResendEvery until its endsAt
// has passed (a copy merges into the alert the host has). At most
// kHeldAlerts are held; past that the alert that ends soonest is re-sent no
// more, and standard error says so once.
inline constexpr std::chrono::seconds kResendEvery{60};
inline constexpr std::size_t kHeldAlerts = 10000;

// The alerts delivered that have not ended, in the order of their ends.
class HeldAlerts {
 public:
  explicit HeldAlerts(std::size_t capacity) : capacity_(capacity) {}

  // Holds alert, which ends at ends_ms; a copy of one held is held once.
  // False when that made room by letting go the alert that ends soonest
  // (perhaps this one).
  bool Hold(std::string_view alert, std::int64_t ends_ms);
  // Lets go every alert that has ended by now_ms.
  void DropEnded(std::int64_t now_ms);

  std::size_t Size() const { return held_.size(); }
  // Each alert held, in the order of their ends.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [ends, alert] : held_) f(std::string_view(alert));
  }

 private:
  std::size_t capacity_;
  std::set<std::pair<std::int64_t, std::string>> held_;
};

std::unique_ptr<Sink> MakeAlertmanagerSink(std::vector<http::HttpEndpoint> hosts,
                                           AlertmanagerCalls calls = {});

}  // namespace varnholt::exporter
