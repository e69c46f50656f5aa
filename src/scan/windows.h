// Probes grouped into windows: one per source, open from its first probe for
// a fixed time, so that a scan becomes one record instead of one per packet.
// The table is bounded: when it is full, a source seen only once so far is
// merged into one overflow window to make room (a spoofed flood's sources
// are such), and a probe that finds no room at all is merged there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "scan/probe.h"

namespace varnholt::scan {

// A moment by two clocks: the wall clock for the record, a steady one for
// when a window ends (a wall clock set back must not hold windows open).
struct Instant {
  std::int64_t wall_ms = 0;
  std::int64_t steady_ms = 0;
};

struct ScanWindow {
  std::uint32_t source = 0;   // unset in the overflow window
  bool overflow = false;      // the window of merged sources
  std::uint64_t sources = 1;  // how many sources the window holds
  std::int64_t first_ms = 0;  // wall clock of the first and the last probe
  std::int64_t last_ms = 0;
  std::int64_t opened_steady_ms = 0;
  std::vector<std::uint16_t> ports;  // ascending, each once
  bool ports_cut = false;            // overflow only: more ports than it lists
  KindSet kinds = 0;
  std::uint64_t probes = 0;
};

struct TableLimits {
  std::int64_t window_ms = 5000;
  std::size_t max_windows = 4096;  // open windows, the overflow window not counted
  std::size_t max_ports = 1024;    // a window that reaches this many ports ends at once
};

struct TableCounts {
  std::uint64_t merged_probes = 0;   // probes that went into an overflow window
  std::uint64_t merged_sources = 0;  // windows merged there to make room
};

class WindowTable {
 public:
  explicit WindowTable(TableLimits limits);

  // Adds a probe seen at now. A window it fills to max_ports ends at once
  // and is appended to closed.
  void Add(std::uint32_t source, std::uint16_t port, ScanKind kind, Instant now,
           std::vector<ScanWindow>& closed);

  // Ends every window opened window_ms or more before steady_ms, oldest
  // first, the overflow window among them.
  void CloseExpired(std::int64_t steady_ms, std::vector<ScanWindow>& closed);

  // Ends every window (at stop).
  void CloseAll(std::vector<ScanWindow>& closed);

  std::size_t OpenWindows() const { return index_.size(); }
  const TableCounts& Counts() const { return counts_; }
  // The earliest steady time at which CloseExpired has something to end.
  std::optional<std::int64_t> NextExpiry() const;

 private:
  using Order = std::list<ScanWindow>;
  struct Slot {
    Order::iterator window;
    std::list<Order::iterator>::iterator single;  // valid while the window has one probe
  };

  void Merge(const ScanWindow& window, Instant now);
  void MergeProbe(std::uint16_t port, ScanKind kind, Instant now);
  void Remove(std::unordered_map<std::uint32_t, Slot>::iterator slot, bool single);

  TableLimits limits_;
  Order order_;                         // open windows, oldest first
  std::list<Order::iterator> singles_;  // windows with one probe, oldest first
  std::unordered_map<std::uint32_t, Slot> index_;
  std::optional<ScanWindow> overflow_;
  TableCounts counts_;
};

// Inserts port into ascending ports unless it is there; false when it was.
bool InsertPort(std::vector<std::uint16_t>& ports, std::uint16_t port);

}  // namespace varnholt::scan
