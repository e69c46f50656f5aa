/*
 * Groups probes by source in three linked containers: order_ owns the entries, index_ finds them
 * by address, and lights_ lists those whose weight is still below the threshold. Add creates or
 * refreshes an entry and takes it off lights_ once it weighs enough; End then goes by that
 * membership to choose between a record of its own and the noise totals. order_ stays sorted by
 * last probe only if callers pass steady times that don't go back. Finished windows leave through
 * the caller's closed vector.
 */
#include "scan/scan_table.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace varnholt::scan {

namespace {

constexpr std::size_t kNoiseTopPorts = 10;

bool IsIcmp(ScanKind kind) { return (records::kIcmpScanKinds & records::ScanKindBit(kind)) != 0; }

// sources starts at 0, not the default 1, since CloseNoise takes 0 to mean nothing to report. Both
// times begin at the interval's start, so folding can only widen the span.
ScanWindow EmptyNoise(std::int64_t wall_ms) {
  ScanWindow noise;
  noise.shape = ScanShape::kNoise;
  noise.sources = 0;
  noise.first_ms = noise.last_ms = wall_ms;
  return noise;
}

}  // namespace

std::size_t ScanTable::Hash::operator()(const IpAddress& a) const {
  // FNV-1a over the bytes: spoofed sources must not pile into one bucket
  // any more than real ones.
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (a.v6 ? 0x9e3779b97f4a7c15ull : 0));
}

ScanTable::ScanTable(TableLimits limits, std::int64_t start_steady_ms, std::int64_t start_wall_ms)
    : limits_(limits),
      noise_(EmptyNoise(start_wall_ms)),
      noise_started_steady_ms_(start_steady_ms),
      noise_port_probes_(65536, 0) {
  limits_.max_sources = std::max<std::size_t>(limits_.max_sources, 1);
  // A threshold of 0 would make a source a scan before it had any weight.
  limits_.threshold = std::max<std::uint32_t>(limits_.threshold, 1);
  index_.reserve(limits_.max_sources);
}

void ScanTable::Add(const TableProbe& probe, Instant now, std::vector<ScanWindow>& closed) {
  auto found = index_.find(probe.source);
  if (found != index_.end() &&
      now.steady_ms - found->second->opened_steady_ms >= limits_.max_scan_ms) {
    // End destroys the entry, so found must be reset; the probe then takes the path for a new
    // source, where the place just freed guarantees room.
    End(found->second, closed);
    found = index_.end();
  }
  Order::iterator entry;
  if (found != index_.end()) {
    entry = found->second;
    // splice moves the node without invalidating iterators, so those in index_ and lights_ stay
    // good. lights_ isn't reordered: it keeps the order in which sources were opened.
    order_.splice(order_.end(), order_, entry);
  } else {
    if (index_.size() >= limits_.max_sources) {
      if (lights_.empty()) {
        // Every held source is a scan: the newcomer is the one that waits.
        AddToOverflow(probe, now);
        return;
      }
      Order::iterator oldest = lights_.front();
      ++counts_.folded_sources;
      End(oldest, closed);
    }
    Entry fresh;
    fresh.scan.source = probe.source;
    fresh.scan.first_ms = fresh.scan.last_ms = now.wall_ms;
    fresh.opened_steady_ms = now.steady_ms;
    order_.push_back(std::move(fresh));
    entry = std::prev(order_.end());
    lights_.push_back(entry);
    entry->light = std::prev(lights_.end());
    index_.emplace(probe.source, entry);
  }
  Entry& e = *entry;
  e.last_steady_ms = now.steady_ms;
  e.scan.last_ms = std::max(e.scan.last_ms, now.wall_ms);
  e.scan.probes = SaturatingAdd(e.scan.probes, 1);
  const ScanKinds bit = records::ScanKindBit(probe.kind);
  // Tested before the bit is set below, so a repeated kind adds no weight. At the default
  // threshold of 5, one decoy port (3) and one ICMP kind (2) make a scan, while ten echo probes
  // stay at 2.
  if (IsIcmp(probe.kind) && (e.scan.kinds & bit) == 0) e.weight += kIcmpKindWeight;
  e.scan.kinds |= bit;
  if (probe.port && e.scan.ports.Insert(*probe.port)) {
    e.weight += probe.decoy_port ? kDecoyPortWeight : kPortWeight;
  }
  // lights_.end() marks an entry as a scan; a std::list's end iterator stays valid through
  // insertions and erasures. An entry's weight never falls, so it doesn't return to lights_.
  if (e.light != lights_.end() && IsScan(e)) {
    lights_.erase(e.light);
    e.light = lights_.end();
  }
}

void ScanTable::End(Order::iterator entry, std::vector<ScanWindow>& closed) {
  if (entry->light != lights_.end()) {
    lights_.erase(entry->light);
    FoldIntoNoise(*entry);
  } else {
    closed.push_back(std::move(entry->scan));
  }
  // The key lies inside the entry, so it must be used before order_ frees the node.
  index_.erase(entry->scan.source);
  order_.erase(entry);
}

void ScanTable::FoldIntoNoise(const Entry& entry) {
  const ScanWindow& s = entry.scan;
  noise_.sources = SaturatingAdd(noise_.sources, 1);
  noise_.probes = SaturatingAdd(noise_.probes, s.probes);
  noise_.kinds |= s.kinds;
  noise_.first_ms = std::min(noise_.first_ms, s.first_ms);
  noise_.last_ms = std::max(noise_.last_ms, s.last_ms);
  // A background source probes a port or two: its probes are shared out
  // among them for the top ports.
  const std::vector<std::uint16_t> ports = s.ports.Ports();
  for (std::uint16_t port : ports) {
    std::uint32_t& n = noise_port_probes_[port];
    // Whole-number division: 7 probes over 3 ports count 2 for each. A source without ports skips
    // the loop, so nothing is divided by zero.
    const std::uint64_t share = std::max<std::uint64_t>(s.probes / ports.size(), 1);
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{n} + share, UINT32_MAX));
  }
  counts_.noise_sources = SaturatingAdd(counts_.noise_sources, 1);
  counts_.noise_probes = SaturatingAdd(counts_.noise_probes, s.probes);
}

void ScanTable::AddToOverflow(const TableProbe& probe, Instant now) {
  if (!overflow_) {
    overflow_.emplace();
    overflow_->shape = ScanShape::kOverflow;
    overflow_->sources = 0;
    overflow_->first_ms = overflow_->last_ms = now.wall_ms;
    overflow_sources_.clear();
  }
  ScanWindow& into = *overflow_;
  overflow_last_steady_ms_ = now.steady_ms;
  // Distinct sources, as far as the bounded set tells them apart; past it
  // the count is a floor.
  if (overflow_sources_.size() < limits_.max_overflow_sources &&
      overflow_sources_.insert(probe.source).second) {
    into.sources = SaturatingAdd(into.sources, 1);
  }
  into.probes = SaturatingAdd(into.probes, 1);
  into.kinds |= records::ScanKindBit(probe.kind);
  into.first_ms = std::min(into.first_ms, now.wall_ms);
  into.last_ms = std::max(into.last_ms, now.wall_ms);
  if (probe.port && !into.ports.Contains(*probe.port)) {
    if (into.ports.Size() >= limits_.max_overflow_ports) {
      into.ports_cut = true;
    } else {
      into.ports.Insert(*probe.port);
    }
  }
  counts_.merged_probes = SaturatingAdd(counts_.merged_probes, 1);
}

void ScanTable::CloseNoise(Instant now, std::vector<ScanWindow>& closed) {
  if (noise_.sources > 0) {
    ScanWindow summary = std::move(noise_);
    summary.first_ms = std::min(summary.first_ms, summary.last_ms);
    for (std::uint16_t port : TopPorts(noise_port_probes_, kNoiseTopPorts))
      summary.ports.Insert(port);
    closed.push_back(std::move(summary));
    std::fill(noise_port_probes_.begin(), noise_port_probes_.end(), 0);
  }
  // The interval restarts even when there was nothing to report; after a report this also refills
  // the moved-from noise_.
  noise_ = EmptyNoise(now.wall_ms);
  noise_started_steady_ms_ = now.steady_ms;
}

void ScanTable::CloseExpired(Instant now, std::vector<ScanWindow>& closed) {
  // The front was heard least lately, so the first source not yet quiet ends the loop. The noise
  // is closed last because End may fold sources into it, and they belong in this summary.
  while (!order_.empty() && now.steady_ms - order_.front().last_steady_ms >= limits_.quiet_ms) {
    End(order_.begin(), closed);
  }
  if (overflow_ && now.steady_ms - overflow_last_steady_ms_ >= limits_.quiet_ms) {
    closed.push_back(std::move(*overflow_));
    overflow_.reset();
  }
  if (now.steady_ms - noise_started_steady_ms_ >= limits_.noise_every_ms) CloseNoise(now, closed);
}

void ScanTable::CloseAll(Instant now, std::vector<ScanWindow>& closed) {
  while (!order_.empty()) End(order_.begin(), closed);
  if (overflow_) {
    closed.push_back(std::move(*overflow_));
    overflow_.reset();
  }
  CloseNoise(now, closed);
}

// Uses the same three deadlines as CloseExpired. max_scan_ms isn't among them, because only Add
// acts on it, when the source's next probe comes.
std::optional<std::int64_t> ScanTable::NextExpiry() const {
  std::int64_t next = noise_started_steady_ms_ + limits_.noise_every_ms;
  if (!order_.empty()) next = std::min(next, order_.front().last_steady_ms + limits_.quiet_ms);
  if (overflow_) next = std::min(next, overflow_last_steady_ms_ + limits_.quiet_ms);
  return next;
}

// With count 2, 5 probes on port 80 and 3 each on 22 and 443, the tie keeps 22 and the result is
// 22, 80. Ports without probes are left out, so the result may be shorter than count.
std::vector<std::uint16_t> TopPorts(const std::vector<std::uint32_t>& port_probes,
                                    std::size_t count) {
  std::vector<std::uint16_t> ports;
  for (std::size_t p = 0; p < port_probes.size() && p < 65536; ++p) {
    if (port_probes[p] > 0) ports.push_back(static_cast<std::uint16_t>(p));
  }
  if (ports.size() > count) {
    // Most probes first; on a tie the lower port.
    std::partial_sort(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(count),
                      ports.end(), [&](std::uint16_t a, std::uint16_t b) {
                        return port_probes[a] != port_probes[b] ? port_probes[a] > port_probes[b]
                                                                : a < b;
                      });
    ports.resize(count);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace varnholt::scan
