// The export's counters for Prometheus, kept as an ExportObserver: the
// export's thread adds to them, the metrics endpoint's thread renders them.
// Every value is an atomic of its own; nothing here ever waits.
//
// No label carries a source address: addresses are unbounded and would
// make a series per visitor. Ports (at most 65 536), the action and a
// scan's kind (eight names) are the only labels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "export/follow/export_observer.h"

namespace varnholt::exporter {

class ExportMetrics final : public ExportObserver {
 public:
  ExportMetrics();

  void EventRead(records::RecordKind kind, std::uint16_t port, std::int64_t epoch_ms) override;
  void ScanRead(records::RecordKind kind, records::ScanKinds kinds, std::uint64_t probes,
                std::int64_t epoch_ms) override;
  void EventsDelivered(std::uint64_t count) override;
  void DeliveryFailed() override;
  void PendingBytes(std::uint64_t bytes) override;
  void SkippedBytes(std::uint64_t bytes) override;

  // The text format 0.0.4, every family with # HELP and # TYPE. Safe from
  // any thread.
  std::string Render() const;

 private:
  void SawTime(std::int64_t epoch_ms);

  std::unique_ptr<std::atomic<std::uint64_t>[]> connects_;  // by port
  std::atomic<std::uint64_t> disconnects_{0};
  std::atomic<std::uint64_t> scans_by_kind_[records::kScanKindNames.size()] = {};
  std::atomic<std::uint64_t> scans_[3] = {};        // scan, scan-overflow, scan-noise
  std::atomic<std::uint64_t> scan_probes_[3] = {};  // likewise
  std::atomic<std::int64_t> last_event_ms_{0};
  std::atomic<bool> have_event_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace varnholt::exporter
