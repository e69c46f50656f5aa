// Hands the events of records to the sink and decides what counts as
// delivered. Records are formatted into batches (256 KiB or 4096 events);
// a batch is delivered in order, and the delivered offset moves past a
// record only once the sink says that its event is delivered, also in the
// middle of a long call (DeliveryControl::Delivered). A failed attempt is
// said on standard error, and in a follow run tried again after 1 s,
// doubling to 30 s; a stop ends the waiting and is no failure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "export/follow/export_observer.h"
#include "export/follow/stop_source.h"
#include "export/forms/formats.h"
#include "export/sinks/sink.h"
#include "records/event_time.h"
#include "records/record_reader.h"

namespace varnholt::exporter {

enum class Outcome { kDone, kFailed, kStopped };

struct DeliveryOptions {
  bool retry = false;            // try again until delivered or stopped (follow)
  std::string destination_name;  // for messages
  std::string log_name;          // for messages
  ExportObserver* observer = nullptr;
  StopSource* stop = nullptr;  // never null
};

class Delivery {
 public:
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::size_t kBatchMessages = 4096;

  // moved is called with the new delivered offset whenever it moves.
  Delivery(const EventFormatter& formatter, Sink& sink, DeliveryOptions options,
           std::function<void(std::uint64_t)> moved);

  // Reading starts over at offset: everything before it counts delivered.
  void StartAt(std::uint64_t offset);

  // Delivers the events of scan's records (in file order, all after the
  // delivered offset; with their origins when they were read from JSON
  // lines); once all are delivered, everything up to through (where the
  // scanner's decided bytes end, junk included) counts delivered too.
  // kFailed only without retry; kStopped when a stop cut it short. Once a
  // call was cut short, the events it did not deliver are gone from the
  // batch, so every later call returns the same at once, until StartAt.
  Outcome Deliver(const records::ScanOutput& scan, std::uint64_t through);

  std::uint64_t DeliveredOffset() const { return delivered_; }

 private:
  class Control;
  struct Pending {
    records::RecordKind kind;
    std::size_t time_at;
    std::size_t body_at;
    std::size_t body_size;
    std::uint64_t end_offset;
    std::size_t hostname_at = 0;  // the event's own syslog HOSTNAME, if any
    std::size_t hostname_size = 0;
  };

  void Add(const records::Record& record, const records::ScanOutput& scan,
           const records::EventOrigin* origin);
  Outcome Flush();
  // The first count of the batch's events are delivered.
  void Progress(std::size_t count);
  void MoveTo(std::uint64_t offset);

  const EventFormatter& formatter_;
  Sink& sink_;
  DeliveryOptions options_;
  std::function<void(std::uint64_t)> moved_;

  records::TimeConverter times_;
  std::string text_;
  std::vector<Pending> pending_;
  std::vector<SinkMessage> messages_;
  std::size_t done_ = 0;  // events of the batch delivered
  std::uint64_t delivered_ = 0;
  bool failing_ = false;
  Outcome cut_short_ = Outcome::kDone;  // how the last batch ended, when not delivered
};

}  // namespace varnholt::exporter
