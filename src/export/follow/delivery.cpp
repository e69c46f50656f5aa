/*
 * Formats records into one shared text buffer, hands them to the sink in batches, and moves the
 * delivered offset as the sink confirms events. Deliver fills a batch through Add and empties it
 * through Flush, which retries until the batch is delivered, a stop comes or the attempt counts as
 * failed. Progress is the one way an event advances the offset, whether the sink reports it during
 * a call or by its return value. After a batch is cut short, nothing more is accepted until
 * StartAt.
 */
#include "export/follow/delivery.h"

#include <algorithm>

#include "export/follow/notices.h"
#include "export/forms/syslog_message.h"
#include "export/sinks/backoff.h"

namespace varnholt::exporter {

// Lets the sink see a stop and report progress during one call.
class Delivery::Control final : public DeliveryControl {
 public:
  // The sink counts from the start of the span it was given, so base adds what earlier attempts
  // delivered: with 100 done, a report of 5 becomes Progress(105).
  Control(Delivery& delivery, std::size_t base) : delivery_(delivery), base_(base) {}
  bool StopRequested() override { return delivery_.options_.stop->StopRequested(); }
  void Delivered(std::size_t count) override { delivery_.Progress(base_ + count); }

 private:
  Delivery& delivery_;
  std::size_t base_;
};

Delivery::Delivery(const EventFormatter& formatter, Sink& sink, DeliveryOptions options,
                   std::function<void(std::uint64_t)> moved)
    : formatter_(formatter), sink_(sink), options_(std::move(options)), moved_(std::move(moved)) {}

void Delivery::StartAt(std::uint64_t offset) {
  pending_.clear();
  text_.clear();
  delivered_ = offset;
  cut_short_ = Outcome::kDone;
}

Outcome Delivery::Deliver(const records::ScanOutput& scan, std::uint64_t through) {
  // Going on after a cut-short batch would move the offset past events that were dropped
  // undelivered.
  if (cut_short_ != Outcome::kDone) return cut_short_;
  const bool origins = scan.origins.size() == scan.records.size();
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    Add(scan.records[i], scan, origins ? &scan.origins[i] : nullptr);
    if (text_.size() >= kBatchBytes || pending_.size() >= kBatchMessages) {
      Outcome outcome = Flush();
      if (outcome != Outcome::kDone) return outcome;
    }
  }
  Outcome outcome = Flush();
  // Covers bytes after the last event, such as junk or a skipped record; the comparison keeps the
  // offset from moving back.
  if (outcome == Outcome::kDone && through > delivered_) MoveTo(through);
  return outcome;
}

void Delivery::Add(const records::Record& record, const records::ScanOutput& scan,
                   const records::EventOrigin* origin) {
  records::EventTime time;
  if (origin != nullptr) {
    // Its time says its own offset from UTC.
    time = records::MakeEventTime(record.time,
                                  records::SecondsAsIfUtc(record.time) - origin->utc_offset_s);
  } else {
    platform::Result<records::EventTime> converted = times_.Convert(record.time);
    if (!converted) {
      cli::kExportVoice.Say(
          options_.log_name + ": the record at offset " + std::to_string(record.offset) +
          " has a local time that this system cannot place (" + converted.error() + "); skipped");
      // No Pending entry is made, so the offset passes this record with the next delivered event
      // or with through.
      return;
    }
    time = *converted;
  }
  if (options_.observer != nullptr) {
    if (records::IsScan(record.kind) && origin != nullptr) {
      options_.observer->ScanRead(record.kind, origin->scan.kinds, origin->scan.probes,
                                  time.epoch_ms);
    } else {
      options_.observer->EventRead(record.kind, record.port, time.epoch_ms);
    }
  }
  // Positions rather than views, since text_ may reallocate while the batch grows.
  Pending p{record.kind, text_.size(), 0, 0, record.offset + record.length};
  text_.append(time.Text());
  p.body_at = text_.size();
  if (origin != nullptr) {
    const OriginView view = MakeOriginView(scan, *origin, record.kind);
    formatter_.Append(record, time, &view, text_);
    p.body_size = text_.size() - p.body_at;
    p.hostname_at = text_.size();
    text_.append(SyslogHostname(view.sensor));
    p.hostname_size = text_.size() - p.hostname_at;
  } else {
    formatter_.Append(record, time, text_);
    p.body_size = text_.size() - p.body_at;
  }
  pending_.push_back(p);
}

void Delivery::MoveTo(std::uint64_t offset) {
  delivered_ = offset;
  if (moved_) moved_(offset);
}

void Delivery::Progress(std::size_t count) {
  count = std::min(count, pending_.size());
  // Counts are cumulative within the batch, so a return value that repeats what Delivered already
  // reported changes nothing and the observer is not told twice.
  if (count <= done_) return;
  if (options_.observer != nullptr) options_.observer->EventsDelivered(count - done_);
  done_ = count;
  MoveTo(pending_[done_ - 1].end_offset);
}

Outcome Delivery::Flush() {
  if (pending_.empty()) return Outcome::kDone;
  messages_.clear();
  // Views into text_ are made only now that the batch is complete; text_ must stay unchanged until
  // the loop below ends.
  for (const Pending& p : pending_) {
    messages_.push_back(
        SinkMessage{records::ActionName(p.kind),
                    std::string_view(text_).substr(p.time_at, records::EventTime{}.text.size()),
                    std::string_view(text_).substr(p.body_at, p.body_size),
                    std::string_view(text_).substr(p.hostname_at, p.hostname_size)});
  }
  done_ = 0;
  Backoff backoff;
  Outcome outcome = Outcome::kDone;
  StopSource& stop = *options_.stop;
  while (done_ < messages_.size()) {
    std::size_t before = done_;
    Control control(*this, before);
    std::size_t n = sink_.Deliver(std::span<const SinkMessage>(messages_).subspan(before), control);
    Progress(before + std::min(n, messages_.size() - before));
    if (done_ == messages_.size()) break;
    // Checked before the failure is reported, so that a stop is not announced as one.
    if (stop.StopRequested()) {
      // What is delivered stays delivered; the rest waits for the next run.
      outcome = Outcome::kStopped;
      break;
    }
    if (options_.observer != nullptr) options_.observer->DeliveryFailed();
    bool progressed = done_ > before;
    std::string what = progressed ? "delivery to " + options_.destination_name + " failed after " +
                                        std::to_string(done_ - before) + " of " +
                                        std::to_string(messages_.size() - before) + " events: "
                                  : "delivery to " + options_.destination_name + " failed: ";
    // Applies without retry too: a run without it fails only on an attempt that delivers nothing.
    if (progressed) {
      // Something got through: the rest is tried again at once.
      cli::kExportVoice.Say(what + sink_.Error() + "; trying the rest again");
      backoff.Reset();
      continue;
    }
    if (!options_.retry) {
      cli::kExportVoice.Say("cannot deliver to " + options_.destination_name + ": " +
                            sink_.Error());
      outcome = Outcome::kFailed;
      break;
    }
    const int pause_s = backoff.Next();
    cli::kExportVoice.Say(what + sink_.Error() + "; trying again in " + std::to_string(pause_s) +
                          " s");
    failing_ = true;
    sink_.Reset();
    // A true result means that the stop came during the wait.
    if (stop.Pause(pause_s * 1000)) {
      outcome = Outcome::kStopped;
      break;
    }
  }
  // failing_ outlives the batch, so recovery is announced once, even when it comes in a later
  // batch.
  if (failing_ && done_ > 0) {
    cli::kExportVoice.Say("delivery to " + options_.destination_name + " works again");
    failing_ = false;
  }
  // The batch is dropped even if part of it is undelivered; cut_short_ remembers that for Deliver.
  pending_.clear();
  text_.clear();
  messages_.clear();
  done_ = 0;
  cut_short_ = outcome;
  return outcome;
}

}  // namespace varnholt::exporter
