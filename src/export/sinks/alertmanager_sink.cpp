#include "export/sinks/alertmanager_sink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/voice.h"
#include "export/forms/alert_json.h"
#include "export/sinks/backoff.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPath = "/api/v2/alerts";
constexpr std::size_t kAlertsPerRequest = 1000;
constexpr std::size_t kRequestBytes = 1024 * 1024;
constexpr int kBodyShown = 200;
// The requests a busy host may have waiting behind the one it posts, in
// bytes; a host further behind is taken as failing. The bodies are shared
// between the hosts, so this bounds the memory held for the slowest.
constexpr std::size_t kWaitingBytes = 4 * 1024 * 1024;
constexpr auto kStopLook = std::chrono::milliseconds(250);

// What became of a request at one host.
enum class Fate {
  kOpen,     // handed to it, or never
  kFailed,   // it failed, and the batch was not taken yet
  kSettled,  // it failed and another took the batch: said and counted
  kLeftOut,  // dropped after a failure or a stop, never posted
};

// One request's body and what became of it at each host (by index).
struct Batch {
  std::string body;
  // The rest under the sink's lock.
  bool accepted = false;
  std::size_t pending = 0;  // hosts that still have it to post
  std::vector<Fate> fates;
  std::vector<std::string> failures;
  std::vector<Clock::time_point> failed_at;
};

struct Host {
  explicit Host(http::HttpEndpoint endpoint)
      : client(std::move(endpoint)),
        where("Alertmanager " + http::EndpointText(client.Endpoint())) {}

  http::HttpClient client;  // its worker's alone
  const std::string where;
  std::thread worker;
  // The rest under the sink's lock.
  std::deque<std::shared_ptr<Batch>> waiting;  // behind the one it posts
  std::size_t waiting_bytes = 0;
  std::string failure;  // the last failure, empty while it works
  std::string said;     // the failure on standard error, if any
  Clock::time_point retry_at{};
  Backoff backoff;
  bool reset = false;  // close the connection before the next post
};

// Each host has a worker thread that posts the requests handed to it in
// turn, so that a host that hangs holds up only itself: a request counts
// as delivered once one host took it, while slower hosts go on in the
// background.
class AlertmanagerSink final : public Sink {
 public:
  AlertmanagerSink(std::vector<http::HttpEndpoint> endpoints, AlertmanagerCalls calls)
      : calls_(std::move(calls)) {
    for (http::HttpEndpoint& e : endpoints) hosts_.push_back(std::make_unique<Host>(std::move(e)));
  }

  // Lets the workers finish what they hold (bounded by the post's limits),
  // unless a stop came.
  ~AlertmanagerSink() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    resend_.notify_all();
    if (resender_.joinable()) resender_.join();
    for (auto& h : hosts_) {
      if (h->worker.joinable()) h->worker.join();
    }
  }

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    error_.clear();
    if (!StartWorkers()) return 0;
    std::size_t done = 0;
    while (done < messages.size()) {
      auto batch = std::make_shared<Batch>();
      batch->body.push_back('[');
      std::size_t end = done;
      std::size_t alerts = 0;
      while (end < messages.size() && alerts < kAlertsPerRequest &&
             batch->body.size() < kRequestBytes) {
        std::string_view alert = messages[end].body;
        if (!alert.empty()) {
          if (alerts > 0) batch->body.push_back(',');
          batch->body.append(alert);
          ++alerts;
        }
        ++end;
      }
      batch->body.push_back(']');
      if (alerts > 0 && !PostToAll(batch, control)) return done;
      Hold(messages.subspan(done, end - done));
      done = end;
      control.Delivered(done);
      if (done < messages.size() && control.StopRequested()) break;
    }
    return done;
  }

  void Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& h : hosts_) h->reset = true;
  }

 private:
  bool StartWorkers() {
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (hosts_[i]->worker.joinable()) continue;
      try {
        hosts_[i]->worker = std::thread([this, i] { Work(i); });
      } catch (const std::system_error& e) {
        error_ = hosts_[i]->where + ": cannot start its thread: " + e.what();
        return false;
      }
    }
    if (!resender_.joinable()) {
      try {
        resender_ = std::thread([this] { Resend(); });
      } catch (const std::system_error& e) {
        error_ = std::string("cannot start the thread that re-sends alerts: ") + e.what();
        return false;
      }
    }
    return true;
  }

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Holds the alerts just delivered that have not ended yet.
  void Hold(std::span<const SinkMessage> delivered) {
    const std::int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SinkMessage& m : delivered) {
      std::optional<std::int64_t> ends = AlertEndsAtMs(m.body);
      if (!ends || *ends <= now) continue;
      if (!held_.Hold(m.body, *ends) && !held_full_said_) {
        // Built in steps: GCC 12 takes "literal" + to_string for an overlap.
        std::string said = "more than ";
        said += std::to_string(kHeldAlerts);
        said += " alerts firing: those that end soonest are no longer re-sent";
        cli::kExportVoice.Say(said);
        held_full_said_ = true;
      }
    }
  }

  // Each kResendEvery: the alerts held that have not ended, posted again to
  // every host in requests as Deliver makes them. Nobody waits on them: a
  // host that fails one gets the rest at the next round.
  void Resend() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (resend_.wait_for(lock, kResendEvery, [this] { return closing_ || stop_.load(); })) {
        return;
      }
      held_.DropEnded(NowMs());
      if (held_.Size() < kHeldAlerts) held_full_said_ = false;
      std::shared_ptr<Batch> batch;
      std::size_t alerts = 0;
      auto send = [&] {
        batch->body.push_back(']');
        Enqueue(batch);
        batch.reset();
        alerts = 0;
      };
      held_.ForEach([&](std::string_view alert) {
        if (batch == nullptr) {
          batch = std::make_shared<Batch>();
          batch->body.push_back('[');
        } else {
          batch->body.push_back(',');
        }
        batch->body.append(alert);
        if (++alerts == kAlertsPerRequest || batch->body.size() >= kRequestBytes) send();
      });
      if (batch != nullptr) send();
      work_.notify_all();
    }
  }

  // Hands a batch that nobody waits on to every host with room for it
  // (under the lock).
  void Enqueue(const std::shared_ptr<Batch>& batch) {
    batch->fates.resize(hosts_.size(), Fate::kOpen);
    batch->failures.resize(hosts_.size());
    batch->failed_at.resize(hosts_.size());
    for (auto& h : hosts_) {
      if (!h->waiting.empty() && h->waiting_bytes + batch->body.size() > kWaitingBytes) continue;
      h->waiting.push_back(batch);
      h->waiting_bytes += batch->body.size();
      ++batch->pending;
    }
  }

  bool Stopping() const {
    return stop_.load() || (calls_.stop_requested && calls_.stop_requested());
  }

  // Hands batch to the hosts out of their pause, or, when all of them
  // fail it, to the paused ones; true once one took it.
  bool PostToAll(const std::shared_ptr<Batch>& batch, DeliveryControl& control) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_.load()) {
      error_ = "stopped";
      return false;
    }
    batch->fates.resize(hosts_.size(), Fate::kOpen);
    batch->failures.resize(hosts_.size());
    batch->failed_at.resize(hosts_.size());
    Clock::time_point now = Clock::now();
    std::vector<bool> tried(hosts_.size(), false);
    for (int round = 0; round < 2 && !batch->accepted; ++round) {
      for (std::size_t i = 0; i < hosts_.size(); ++i) {
        Host& h = *hosts_[i];
        bool paused = !h.failure.empty() && now < h.retry_at;
        if (tried[i] || paused != (round == 1)) continue;
        tried[i] = true;
        if (!h.waiting.empty() && h.waiting_bytes + batch->body.size() > kWaitingBytes) {
          Failed(
              i, *batch,
              "still busy, with " + std::to_string(h.waiting.size()) + " earlier requests waiting");
          continue;
        }
        h.waiting.push_back(batch);
        h.waiting_bytes += batch->body.size();
        ++batch->pending;
      }
      work_.notify_all();
      while (!batch->accepted && batch->pending > 0) {
        if (control.StopRequested()) {
          stop_.store(true);
          work_.notify_all();
          error_ = "stopped";
          return false;
        }
        done_.wait_for(lock, kStopLook);
      }
    }
    if (batch->accepted) return true;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (batch->failures[i].empty()) continue;
      if (!error_.empty()) error_ += "; ";
      error_ += hosts_[i]->where + ": " + batch->failures[i];
    }
    if (error_.empty()) error_ = "stopped";
    return false;
  }

  // The worker of host i: posts what is handed to it, in turn.
  void Work(std::size_t i) {
    Host& h = *hosts_[i];
    auto stopped = [this] { return Stopping(); };
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || stop_.load() || !h.waiting.empty(); });
      if (stop_.load()) {
        Drop(i, "stopped");
        return;
      }
      if (h.waiting.empty()) return;  // closing, with nothing left to post
      std::shared_ptr<Batch> batch = std::move(h.waiting.front());
      h.waiting.pop_front();
      h.waiting_bytes -= batch->body.size();
      bool reset = std::exchange(h.reset, false);
      lock.unlock();
      if (reset) h.client.Close();
      std::string failure = PostOnce(h.client, batch->body, stopped);
      lock.lock();
      --batch->pending;
      if (failure.empty()) {
        if (!h.said.empty()) cli::kExportVoice.Say(h.where + " works again");
        h.said.clear();
        h.failure.clear();
        h.backoff.Reset();
        if (!batch->accepted) {
          batch->accepted = true;
          // Whoever failed it before is now known to be left behind.
          for (std::size_t k = 0; k < hosts_.size(); ++k) {
            if (batch->fates[k] == Fate::kFailed) LeftBehind(k, *batch);
          }
        }
      } else {
        Failed(i, *batch, failure);
      }
      done_.notify_all();
    }
  }

  // Host i failed batch (under the lock). Its pause runs from the end of
  // the attempt, but only once another host took the batch: when all fail,
  // the caller retries them all.
  void Failed(std::size_t i, Batch& batch, const std::string& reason) {
    batch.fates[i] = Fate::kFailed;
    batch.failures[i] = reason;
    batch.failed_at[i] = Clock::now();
    hosts_[i]->failure = reason;
    if (batch.accepted) LeftBehind(i, batch);
  }

  // Host i failed batch, which another took (under the lock): said once per
  // reason, counted, paused, and what it still had waiting is dropped.
  void LeftBehind(std::size_t i, Batch& batch) {
    Host& h = *hosts_[i];
    batch.fates[i] = Fate::kSettled;
    const std::string& reason = batch.failures[i];
    if (h.said != reason) {
      cli::kExportVoice.Say(h.where + ": " + reason + " (delivered to another; left out for " +
                            std::to_string(h.backoff.Peek()) + " s, doubling up to " +
                            std::to_string(Backoff::kMaxS) + " s)");
      h.said = reason;
    }
    if (calls_.attempt_failed) calls_.attempt_failed();
    h.retry_at = batch.failed_at[i] + std::chrono::seconds(h.backoff.Next());
    Drop(i, "left out after a failure");
  }

  // Empties host i's waiting requests, each failed with reason (under the
  // lock).
  void Drop(std::size_t i, const std::string& reason) {
    Host& h = *hosts_[i];
    for (std::shared_ptr<Batch>& b : h.waiting) {
      --b->pending;
      b->fates[i] = Fate::kLeftOut;
      b->failures[i] = reason;
    }
    h.waiting.clear();
    h.waiting_bytes = 0;
    done_.notify_all();
  }

  // One post; the failure, or empty when a 2xx came back.
  static std::string PostOnce(http::HttpClient& client, std::string_view body,
                              const std::function<bool()>& stopped) {
    platform::Result<http::HttpAnswer> answer = client.Post(kPath, body, stopped);
    if (!answer) return answer.error();
    if (answer->status >= 200 && answer->status < 300) return {};
    std::string failure = "answered HTTP " + std::to_string(answer->status);
    if (!answer->body_start.empty()) {
      failure += ": " + http::PrintableStart(answer->body_start, kBodyShown);
    }
    return failure;
  }

  AlertmanagerCalls calls_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::mutex mutex_;
  std::condition_variable work_;    // for the workers: something to post
  std::condition_variable done_;    // for Deliver: a post ended
  std::condition_variable resend_;  // for the re-sender: closing or a stop
  std::thread resender_;
  HeldAlerts held_{kHeldAlerts};
  bool held_full_said_ = false;
  bool closing_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace

bool HeldAlerts::Hold(std::string_view alert, std::int64_t ends_ms) {
  held_.emplace(ends_ms, std::string(alert));
  if (held_.size() <= capacity_) return true;
  held_.erase(held_.begin());
  return false;
}

void HeldAlerts::DropEnded(std::int64_t now_ms) {
  while (!held_.empty() && held_.begin()->first <= now_ms) held_.erase(held_.begin());
}

std::unique_ptr<Sink> MakeAlertmanagerSink(std::vector<http::HttpEndpoint> hosts,
                                           AlertmanagerCalls calls) {
  return std::make_unique<AlertmanagerSink>(std::move(hosts), std::move(calls));
}

}  // namespace varnholt::exporter
