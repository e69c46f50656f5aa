#include "decoy/reaper.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "decoy/waits.h"
#include "platform/clock.h"
#include "platform/stream_io.h"
#include "platform/threads.h"

namespace varnholt::decoy {

namespace {

using Clock = std::chrono::steady_clock;

// How often the reaper looks for closed and expired holds.
constexpr int kTickMs = 200;

struct Held {
  platform::Socket connection;
  Clock::time_point release_at;
};

// Every held connection, oldest first, lives here and is closed only under
// the lock: the budget counts them all at every moment, and the reaper
// never waits on a socket that another thread may close.
std::mutex g_mutex;
std::deque<Held> g_held;                     // guarded by g_mutex
std::size_t g_budget = kMaxHeldConnections;  // guarded by g_mutex
bool g_reaper_running = false;               // guarded by g_mutex

// Reads what the visitor sent and says whether it is still connected; the
// wait found the connection readable, so the receive does not wait.
bool StillOpen(const platform::Socket& connection) {
  char discard[4096];
  auto r = platform::ReceiveSome(connection, discard, sizeof discard);
  return r && r->what != platform::Received::kClosed;
}

// Closes the holds that have run out or whose visitor has gone. Looks
// without waiting, so that the lock is held only briefly.
void ReleaseFinished(std::deque<Held>& held) {
  std::vector<const platform::Socket*> sockets;
  sockets.reserve(held.size());
  for (const auto& h : held) sockets.push_back(&h.connection);
  std::unique_ptr<bool[]> readable(new bool[held.size() + 1]());
  platform::WaitReadable(sockets, std::span<bool>(readable.get(), held.size()), 0);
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
  for (;;) {
    platform::SleepMilliseconds(kTickMs);
    std::lock_guard<std::mutex> lock(g_mutex);
    ReleaseFinished(g_held);
  }
}

}  // namespace

void SetHoldBudget(std::size_t holds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_budget = holds;
}

void HoldConnection(platform::Socket connection) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_budget == 0) return;  // no room: closed now
  if (!g_reaper_running) {
    g_reaper_running = platform::StartThread(RunReaper);
    if (!g_reaper_running) return;  // no reaper: close it now rather than leak it
  }
  auto release_at = Clock::now() + std::chrono::milliseconds(kReleaseAfterMs);
  g_held.push_back({std::move(connection), release_at});
  // The listener accepts its next visitor once this returns: the descriptor
  // it needs must be free by then.
  while (g_held.size() > g_budget) g_held.pop_front();
}

}  // namespace varnholt::decoy
