// Counts the scan watcher's records for the page's scan section, apart
// from the visits: a scan's source is not verified, so it is never a
// connection or a source of a visit. Memory is bounded by the distinct
// scanning sources (each keeps at most kRangesKept port ranges) and one
// count per port; an overflow record is counted and kept under no address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "report/report_data.h"
#include "report/visit.h"

namespace varnholt::report {

class ScanTally {
 public:
  static constexpr std::size_t kPortsShown = 20;
  static constexpr std::size_t kSourcesShown = 50;
  static constexpr std::size_t kRangesKept = 16;

  void Add(const ScanRecord& record);

  // The figures, with at most min(top, kSourcesShown) sources. Ends the
  // pass: call once.
  ScanData Finish(std::size_t top);

 private:
  struct Source {
    std::uint64_t probes = 0;
    LocalSeconds first = 0;
    LocalSeconds last = 0;
    std::uint32_t records = 0;
    std::uint32_t sensors = 0;  // a bit per sensor index
    records::ScanKinds kinds = 0;
    bool cut = false;
    std::vector<PortRange> ports;  // at most kRangesKept, ascending
  };

  ScanData data_;
  std::vector<std::uint64_t> port_records_;  // made with the first record
  std::map<records::IpAddress, Source> sources_;
};

// Ascending, distinct ports as ranges of consecutive ones.
std::vector<PortRange> PortRanges(std::span<const std::uint16_t> ports);

// The union of two ascending range lists, touching ranges joined, cut to
// at most max ranges (the lowest kept); true when something was cut.
bool MergeRanges(std::vector<PortRange>& into, const std::vector<PortRange>& add, std::size_t max);

}  // namespace varnholt::report
