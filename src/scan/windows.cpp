/*
 * Collects probes into one window per source and hands finished windows to the caller through the
 * closed vector. The list order_ owns the windows in order of opening, index_ finds a source's
 * window, and singles_ points at those that still have one probe; these three must change
 * together. Add opens or extends windows and, when the table is full, folds a single-probe window
 * or the new probe into the overflow window. CloseExpired relies on steady times that do not run
 * backwards between calls to Add.
 */
#include "scan/windows.h"

#include <algorithm>
#include <utility>

namespace varnholt::scan {

// The binary search needs ports sorted, and inserting at the place it finds keeps them so.
bool InsertPort(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  auto at = std::lower_bound(ports.begin(), ports.end(), port);
  if (at != ports.end() && *at == port) return false;
  ports.insert(at, port);
  return true;
}

WindowTable::WindowTable(TableLimits limits) : limits_(limits) {
  // At least one window and one port, so a limit of 0 acts as 1.
  limits_.max_windows = std::max<std::size_t>(limits_.max_windows, 1);
  limits_.max_ports = std::max<std::size_t>(limits_.max_ports, 1);
  index_.reserve(limits_.max_windows);
}

// The index entry goes last because the other two erasures read their iterators from it. Pass
// single as true exactly when the window is still in singles_.
void WindowTable::Remove(std::unordered_map<std::uint32_t, Slot>::iterator slot, bool single) {
  if (single) singles_.erase(slot->second.single);
  order_.erase(slot->second.window);
  index_.erase(slot);
}

void WindowTable::Add(std::uint32_t source, std::uint16_t port, ScanKind kind, Instant now,
                      std::vector<ScanWindow>& closed) {
  auto found = index_.find(source);
  if (found != index_.end()) {
    ScanWindow& window = *found->second.window;
    // Taken before the count goes up: the second probe is what moves a window out of singles_ and
    // protects it from being merged away.
    const bool was_single = window.probes == 1;
    ++window.probes;
    window.kinds |= KindBit(kind);
    // The maximum keeps the last time from moving back when the wall clock is set back.
    window.last_ms = std::max(window.last_ms, now.wall_ms);
    InsertPort(window.ports, port);
    if (was_single) {
      singles_.erase(found->second.single);
      found->second.single = singles_.end();
    }
    if (window.ports.size() >= limits_.max_ports) {
      closed.push_back(std::move(window));
      // False, since the entry in singles_ was already erased when the second probe came.
      Remove(found, false);
    }
    return;
  }
  if (index_.size() >= limits_.max_windows) {
    if (singles_.empty()) {
      // Every open window belongs to a source that sent more than once:
      // the newcomer is the one that waits.
      MergeProbe(port, kind, now);
      return;
    }
    // The single-probe window that has been open longest gives up its place, and its probe lives
    // on in the overflow window.
    Order::iterator oldest = singles_.front();
    Merge(*oldest, now);
    Remove(index_.find(oldest->source), true);
  }
  ScanWindow window;
  window.source = source;
  window.first_ms = window.last_ms = now.wall_ms;
  window.opened_steady_ms = now.steady_ms;
  window.ports.push_back(port);
  window.kinds = KindBit(kind);
  window.probes = 1;
  order_.push_back(std::move(window));
  Order::iterator placed = std::prev(order_.end());
  singles_.push_back(placed);
  index_.emplace(source, Slot{placed, std::prev(singles_.end())});
  // A window as wide as one port ends with its first probe.
  if (limits_.max_ports == 1) {
    closed.push_back(std::move(*placed));
    Remove(index_.find(source), true);
  }
}

void WindowTable::MergeProbe(std::uint16_t port, ScanKind kind, Instant now) {
  ScanWindow single;
  single.first_ms = single.last_ms = now.wall_ms;
  single.ports.push_back(port);
  single.kinds = KindBit(kind);
  single.probes = 1;
  Merge(single, now);
}

void WindowTable::Merge(const ScanWindow& window, Instant now) {
  if (!overflow_) {
    overflow_.emplace();
    overflow_->overflow = true;
    // ScanWindow starts with one source, so this is reset before the increment below counts the
    // first merge.
    overflow_->sources = 0;
    overflow_->first_ms = overflow_->last_ms = window.first_ms;
    // The overflow window runs its full time from the first merge, even if the window merged into
    // it was opened earlier.
    overflow_->opened_steady_ms = now.steady_ms;
  }
  ScanWindow& into = *overflow_;
  // Counts merges, not distinct addresses: a source that is merged twice adds two.
  ++into.sources;
  into.probes += window.probes;
  into.kinds |= window.kinds;
  into.first_ms = std::min(into.first_ms, window.first_ms);
  into.last_ms = std::max(into.last_ms, window.last_ms);
  for (std::uint16_t port : window.ports) {
    // At the limit a port already listed is no loss. With a limit of 2 and ports 22 and 80,
    // another 80 changes nothing, while 443 sets ports_cut.
    if (into.ports.size() >= limits_.max_ports &&
        !std::binary_search(into.ports.begin(), into.ports.end(), port)) {
      into.ports_cut = true;
      continue;
    }
    InsertPort(into.ports, port);
  }
  counts_.merged_probes += window.probes;
  ++counts_.merged_sources;
}

void WindowTable::CloseExpired(std::int64_t steady_ms, std::vector<ScanWindow>& closed) {
  // The front is the oldest window, so the loop can stop at the first that is not due. One opened
  // at 1000 with a window of 5000 ends at 6000, the time NextExpiry gives.
  while (!order_.empty() && steady_ms - order_.front().opened_steady_ms >= limits_.window_ms) {
    // The slot and the probe count are read before the window is moved out.
    auto slot = index_.find(order_.front().source);
    const bool single = order_.front().probes == 1;
    closed.push_back(std::move(order_.front()));
    Remove(slot, single);
  }
  if (overflow_ && steady_ms - overflow_->opened_steady_ms >= limits_.window_ms) {
    closed.push_back(std::move(*overflow_));
    overflow_.reset();
  }
}

void WindowTable::CloseAll(std::vector<ScanWindow>& closed) {
  for (ScanWindow& window : order_) closed.push_back(std::move(window));
  order_.clear();
  singles_.clear();
  index_.clear();
  if (overflow_) {
    closed.push_back(std::move(*overflow_));
    overflow_.reset();
  }
}

// Empty when nothing is open, so there is no expiry to wait for.
std::optional<std::int64_t> WindowTable::NextExpiry() const {
  std::optional<std::int64_t> next;
  if (!order_.empty()) next = order_.front().opened_steady_ms + limits_.window_ms;
  if (overflow_) {
    std::int64_t end = overflow_->opened_steady_ms + limits_.window_ms;
    next = next ? std::min(*next, end) : end;
  }
  return next;
}

}  // namespace varnholt::scan
