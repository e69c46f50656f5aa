// Counts visits into what the page shows, in one pass over any number of
// inputs, with memory bounded by the distinct sources (see SourceTable)
// and not by the records.
//
// Per source, the figures that depend on order (distinct sources per
// timeline bucket, the scan window) are exact when each source's records
// come in time order, as they do within a log and across logs given oldest
// first; a record older than its source's last one is counted by a
// cautious rule (new in a bucket unless the bucket holds the source's first
// or last record seen so far).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "report/report_data.h"
#include "report/scan_tally.h"
#include "report/sensor_names.h"
#include "report/source_table.h"
#include "report/visit.h"

namespace varnholt::report {

// Records outside [since, until] (both inclusive, when set) are left out.
struct Period {
  std::optional<LocalSeconds> since;
  std::optional<LocalSeconds> until;
};

class Aggregator {
 public:
  static constexpr std::size_t kPortsShown = 100;

  explicit Aggregator(Period period);

  void Add(const Visit& visit);
  void Add(std::span<const Visit> visits) {
    for (const Visit& v : visits) Add(v);
  }
  // A scan record, in the period by its first probe; counted apart from
  // the visits (ScanTally).
  void Add(const ScanRecord& scan);
  void Add(std::span<const ScanRecord> scans) {
    for (const ScanRecord& s : scans) Add(s);
  }

  // The figures, with the top `top` sources and networks. Ends the pass:
  // call once.
  ReportData Finish(std::size_t top);

 private:
  struct Count {
    std::uint64_t connections = 0;
    std::uint64_t sources = 0;
  };
  struct Series {
    bool live = true;
    std::unordered_map<std::int64_t, Count> buckets;
  };

  void AddConnect(const Visit& v);
  void TouchPort(SourceEntry& e, const Visit& v, LocalSeconds prev_last, bool created);
  void UpdateWindow(WideEntry& w, SourceEntry& e, const Visit& v, LocalSeconds prev_last);
  void TouchSensor(SourceEntry& e, const Visit& v, bool created);
  WideEntry& MakeWide(SourceEntry& e);
  void Track(LocalSeconds t, std::uint16_t sensor);
  SensorRow& SensorOf(std::uint16_t sensor);

  Period period_;
  ReportData data_;
  std::optional<LocalSeconds> first_, last_;
  SourceTable sources_;
  ScanTally scans_;
  std::vector<std::uint64_t> port_connections_;
  std::vector<std::uint32_t> port_sources_;
  std::array<Series, kBuckets> series_;
  std::unordered_map<std::int64_t, std::uint64_t> hours_;
  std::array<SensorRow, SensorNames::kMaxNamed + 1> sensors_{};
  std::array<bool, SensorNames::kMaxNamed + 1> sensor_seen_{};
};

}  // namespace varnholt::report
