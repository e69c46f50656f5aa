// Probes grouped into scans. A source's probes are held while its scan goes
// on; the scan ends once the source has been quiet for a while, and only a
// source whose probes reach a weighted threshold is a scan at all. The rest
// is background noise: counted, and summed up in one record per interval.
// The table is bounded: when it is full, the oldest sources still below
// the threshold are folded into the noise first (a spoofed flood's sources
// are such); a probe that finds no room even so goes to one overflow scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/ip_address.h"
#include "records/scan_kinds.h"
#include "scan/port_set.h"

namespace varnholt::scan {

using records::IpAddress;
using records::ScanKind;
using records::ScanKinds;

// A moment by two clocks: the wall clock for the record, a steady one for
// when a scan ends (a wall clock set back must not hold scans open).
struct Instant {
  std::int64_t wall_ms = 0;
  std::int64_t steady_ms = 0;
};

// Adds without wrapping: a count that would pass the top stays there.
inline std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

enum class ScanShape : std::uint8_t {
  kScan,      // one source
  kOverflow,  // probes of sources that found the table full
  kNoise,     // the background sources of an interval
};

struct ScanWindow {
  IpAddress source;  // a kScan's only
  ScanShape shape = ScanShape::kScan;
  std::uint64_t sources = 1;  // distinct sources it holds
  std::int64_t first_ms = 0;  // wall clock of the first and the last probe
  std::int64_t last_ms = 0;
  PortSet ports;
  bool ports_cut = false;  // the overflow scan held more ports than it keeps
  ScanKinds kinds = 0;
  std::uint64_t probes = 0;
};

// What makes a source a scan: each distinct port it probed weighs
// kPortWeight (a decoy port kDecoyPortWeight), each distinct ICMP kind
// kIcmpKindWeight; a source is a scan once the sum reaches threshold.
inline constexpr std::uint32_t kPortWeight = 1;
inline constexpr std::uint32_t kDecoyPortWeight = 3;
inline constexpr std::uint32_t kIcmpKindWeight = 2;

struct TableLimits {
  std::int64_t quiet_ms = 60000;       // a scan ends after this long without a probe
  std::int64_t max_scan_ms = 3600000;  // and is written after this long even if it goes on
  std::int64_t noise_every_ms = 600000;
  std::uint32_t threshold = 5;
  std::size_t max_sources = 4096;  // sources held, the overflow scan not counted
  std::size_t max_overflow_ports = 1024;
  std::size_t max_overflow_sources = 65536;  // distinct sources the overflow scan tells apart
};

struct TableCounts {
  std::uint64_t merged_probes = 0;   // probes that went into an overflow scan
  std::uint64_t noise_sources = 0;   // sources that ended below the threshold
  std::uint64_t noise_probes = 0;    // and their probes
  std::uint64_t folded_sources = 0;  // of those, folded early to make room
};

// One probe as the table takes it: no port for ICMP.
struct TableProbe {
  IpAddress source;
  std::optional<std::uint16_t> port;
  ScanKind kind = ScanKind::kSyn;
  bool decoy_port = false;
};

class ScanTable {
 public:
  explicit ScanTable(TableLimits limits, std::int64_t start_steady_ms = 0,
                     std::int64_t start_wall_ms = 0);

  // Adds a probe seen at now. A scan that has gone on for max_scan_ms is
  // appended to closed first and the probe starts the next.
  void Add(const TableProbe& probe, Instant now, std::vector<ScanWindow>& closed);

  // Ends every source quiet for quiet_ms at now, oldest first, and the
  // overflow scan once it is quiet as long; appends the noise summary when
  // its interval is over and it holds any source.
  void CloseExpired(Instant now, std::vector<ScanWindow>& closed);

  // Ends everything (at stop), the noise summary last.
  void CloseAll(Instant now, std::vector<ScanWindow>& closed);

  std::size_t HeldSources() const { return index_.size(); }
  const TableCounts& Counts() const { return counts_; }
  // The earliest steady time at which CloseExpired has something to do.
  std::optional<std::int64_t> NextExpiry() const;

 private:
  struct Entry {
    ScanWindow scan;
    std::int64_t opened_steady_ms = 0;
    std::int64_t last_steady_ms = 0;
    std::uint32_t weight = 0;
    std::list<std::list<Entry>::iterator>::iterator light;  // while below the threshold
  };
  using Order = std::list<Entry>;
  struct Hash {
    std::size_t operator()(const IpAddress& a) const;
  };

  void End(Order::iterator entry, std::vector<ScanWindow>& closed);
  void FoldIntoNoise(const Entry& entry);
  void AddToOverflow(const TableProbe& probe, Instant now);
  void CloseNoise(Instant now, std::vector<ScanWindow>& closed);
  bool IsScan(const Entry& entry) const { return entry.weight >= limits_.threshold; }

  TableLimits limits_;
  Order order_;                        // held sources, the least lately heard first
  std::list<Order::iterator> lights_;  // those below the threshold, oldest first
  std::unordered_map<IpAddress, Order::iterator, Hash> index_;
  std::optional<ScanWindow> overflow_;
  std::int64_t overflow_last_steady_ms_ = 0;
  std::unordered_set<IpAddress, Hash> overflow_sources_;
  // The noise of the current interval.
  ScanWindow noise_;
  std::int64_t noise_started_steady_ms_ = 0;
  std::vector<std::uint32_t> noise_port_probes_;  // per port, for the top ports
  TableCounts counts_;
};

// The most probed ports of noise_port_probes, at most count, ascending.
std::vector<std::uint16_t> TopPorts(const std::vector<std::uint32_t>& port_probes,
                                    std::size_t count);

}  // namespace varnholt::scan
