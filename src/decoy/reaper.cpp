#include "decoy/reaper.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "decoy/waits.h"
#include "platform/threads.h"

namespace varnholt {

namespace {

using Clock = std::chrono::steady_clock;

// How often the reaper looks for new connections and expired holds.
constexpr int kTickMs = 200;

struct Held {
  platform::Socket connection;
  Clock::time_point release_at;
};

std::mutex g_mutex;
std::deque<Held> g_incoming;  // guarded by g_mutex
bool g_reaper_running = false;  // guarded by g_mutex

// Reads what the visitor sent and says whether it is still connected.
bool StillOpen(const platform::Socket& connection) {
  char discard[4096];
  auto r = platform::ReceiveWithin(connection, discard, sizeof discard, 0);
  return r.status == platform::ReceiveStatus::kData ||
         r.status == platform::ReceiveStatus::kTimedOut;
}

void TakeIncoming(std::deque<Held>& held) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& h : g_incoming) held.push_back(std::move(h));
  g_incoming.clear();
}

void ReleaseFinished(std::deque<Held>& held, std::span<const bool> readable) {
  Clock::time_point now = Clock::now();
  std::deque<Held> kept;
  for (std::size_t i = 0; i < held.size(); ++i) {
    bool expired = now >= held[i].release_at;
    bool gone = readable[i] && !StillOpen(held[i].connection);
    if (!expired && !gone) kept.push_back(std::move(held[i]));
  }
  held.swap(kept);  // dropped entries close their sockets here
}

[[noreturn]] void RunReaper() {
  std::deque<Held> held;
  std::vector<const platform::Socket*> sockets;
  for (;;) {
    TakeIncoming(held);
    while (held.size() > static_cast<std::size_t>(kMaxHeldConnections)) held.pop_front();
    sockets.clear();
    for (const auto& h : held) sockets.push_back(&h.connection);
    std::unique_ptr<bool[]> readable(new bool[held.size() + 1]());
    std::span<bool> ready(readable.get(), held.size());
    platform::WaitReadable(sockets, ready, kTickMs);
    ReleaseFinished(held, ready);
  }
}

}  // namespace

void HoldConnection(platform::Socket connection) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_reaper_running) {
    g_reaper_running = platform::StartThread(RunReaper);
    if (!g_reaper_running) return;  // no reaper: close it now rather than leak it
  }
  auto release_at = Clock::now() + std::chrono::milliseconds(kReleaseAfterMs);
  g_incoming.push_back({std::move(connection), release_at});
  if (g_incoming.size() > static_cast<std::size_t>(kMaxHeldConnections)) g_incoming.pop_front();
}

}  // namespace varnholt
