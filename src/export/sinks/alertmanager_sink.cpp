#include "export/sinks/alertmanager_sink.h"

#include <algorithm>
#include <chrono>

#include "cli/voice.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/api/v2/alerts";
constexpr std::size_t kAlertsPerRequest = 1000;
constexpr std::size_t kRequestBytes = 1024 * 1024;
constexpr int kBodyShown = 200;
constexpr int kBackoffFirstS = 1;
constexpr int kBackoffMaxS = 30;

struct Host {
  HttpClient client;
  std::string failure;  // the last failure, empty while it works
  bool said = false;    // that failure is on standard error
  Clock::time_point retry_at{};
  int backoff_s = kBackoffFirstS;
};

class AlertmanagerSink final : public Sink {
 public:
  explicit AlertmanagerSink(std::vector<HttpEndpoint> endpoints) {
    for (HttpEndpoint& e : endpoints) hosts_.push_back(Host{HttpClient(std::move(e)), {}, false, {}, kBackoffFirstS});
  }

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    error_.clear();
    std::size_t done = 0;
    while (done < messages.size()) {
      // Not body_ = "[": GCC 12 warns falsely of an overlapping copy there.
      body_.clear();
      body_.push_back('[');
      std::size_t end = done;
      std::size_t alerts = 0;
      while (end < messages.size() && alerts < kAlertsPerRequest && body_.size() < kRequestBytes) {
        std::string_view alert = messages[end].body;
        if (!alert.empty()) {
          if (alerts > 0) body_.push_back(',');
          body_.append(alert);
          ++alerts;
        }
        ++end;
      }
      body_.push_back(']');
      if (alerts > 0 && !PostToAll(control)) return done;
      done = end;
      control.Delivered(done);
      if (done < messages.size() && control.StopRequested()) break;
    }
    return done;
  }

  void Reset() override {
    for (Host& h : hosts_) h.client.Close();
  }

 private:
  // Posts body_ to the hosts; true once one took it.
  bool PostToAll(DeliveryControl& control) {
    auto stopped = [&control] { return control.StopRequested(); };
    Clock::time_point now = Clock::now();
    std::vector<std::string> failures(hosts_.size());
    std::vector<bool> tried(hosts_.size(), false);
    bool accepted = false;
    // Hosts in their pause after a failure come last, and only when no
    // other host took the batch.
    for (int round = 0; round < 2 && !accepted; ++round) {
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        Host& h = hosts_[i];
        bool paused = !h.failure.empty() && now < h.retry_at;
        if (tried[i] || paused != (round == 1)) continue;
        tried[i] = true;
        if (PostTo(h, failures[i], stopped)) accepted = true;
        if (stopped()) break;
      }
    }
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      Host& h = hosts_[i];
      std::string where = "Alertmanager " + EndpointText(h.client.Endpoint());
      if (!tried[i]) continue;
      if (failures[i].empty()) {
        if (h.said) cli::kExportVoice.Say(where + " works again");
        h.said = false;
        h.failure.clear();
        h.backoff_s = kBackoffFirstS;
        continue;
      }
      if (accepted) {
        if (!h.said || failures[i] != h.failure) {
          cli::kExportVoice.Say(where + ": " + failures[i] + " (delivered to another; left out for " +
              std::to_string(h.backoff_s) + " s, doubling up to " + std::to_string(kBackoffMaxS) +
              " s)");
          h.said = true;
        }
        h.retry_at = now + std::chrono::seconds(h.backoff_s);
        h.backoff_s = std::min(h.backoff_s * 2, kBackoffMaxS);
      }
      h.failure = failures[i];
    }
    if (!accepted) {
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (failures[i].empty()) continue;
        if (!error_.empty()) error_ += "; ";
        error_ += "Alertmanager " + EndpointText(hosts_[i].client.Endpoint()) + ": " + failures[i];
      }
      if (error_.empty()) error_ = "stopped";
    }
    return accepted;
  }

  // One post; false with failure set unless a 2xx came back.
  bool PostTo(Host& h, std::string& failure, const std::function<bool()>& stopped) {
    platform::Result<HttpAnswer> answer = h.client.Post(kPath, body_, stopped);
    if (!answer) {
      failure = answer.error();
      return false;
    }
    if (answer->status >= 200 && answer->status < 300) return true;
    failure = "answered HTTP " + std::to_string(answer->status);
    if (!answer->body_start.empty()) {
      failure += ": " + PrintableStart(answer->body_start, kBodyShown);
    }
    return false;
  }

  std::vector<Host> hosts_;
  std::string body_;
};

}  // namespace

std::unique_ptr<Sink> MakeAlertmanagerSink(std::vector<HttpEndpoint> hosts) {
  return std::make_unique<AlertmanagerSink>(std::move(hosts));
}

}  // namespace varnholt::exporter
