// What the export tells an onlooker as it goes (the metrics endpoint): every
// event read, every delivery and failure, the bytes still to deliver and the
// bytes skipped as junk. Called on the export's own thread; an observer that
// is read from another thread keeps its own synchronisation. The calls must
// be cheap and never block: delivery waits for them.
#pragma once

#include <cstdint>

#include "records/record_reader.h"

namespace varnholt::exporter {

class ExportObserver {
 public:
  virtual ~ExportObserver() = default;

  // A record read from LOG (before delivery); epoch_ms is its time.
  virtual void EventRead(records::RecordKind kind, std::uint16_t port, std::int64_t epoch_ms) = 0;
  // A scan record read (kScan or kScanOverflow): the kinds it lists and
  // its probes; in place of EventRead.
  virtual void ScanRead(records::RecordKind kind, records::ScanKinds kinds, std::uint64_t probes,
                        std::int64_t epoch_ms) = 0;
  // Events now delivered (disconnects a destination ignores count too).
  virtual void EventsDelivered(std::uint64_t count) = 0;
  // One failed delivery attempt (each retry counts again).
  virtual void DeliveryFailed() = 0;
  // LOG's size less the delivered offset, whenever either changes.
  virtual void PendingBytes(std::uint64_t bytes) = 0;
  // Bytes of LOG skipped because they form no record.
  virtual void SkippedBytes(std::uint64_t bytes) = 0;
};

}  // namespace varnholt::exporter
