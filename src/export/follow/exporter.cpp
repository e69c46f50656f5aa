#include "export/follow/exporter.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "export/follow/cursor.h"
#include "export/follow/cursor_keeper.h"
#include "export/follow/delivery.h"
#include "export/follow/notices.h"
#include "export/follow/read_position.h"
#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/file_watch.h"
#include "records/record_reader.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// Follow: pauses between looks at the file.
constexpr int kWatchIdleMs = 1000;  // with change notifications
constexpr int kPollMs = 250;        // without
constexpr int kSettleMs = 100;      // before taking a record that may still grow
constexpr int kGatherMs = 50;       // after a change is seen, before reading
// A file renamed away is read until it has been quiet this long: the decoy
// may still be writing a record into it that it opened before the rename.
constexpr auto kReplacedQuiet = std::chrono::milliseconds(200);

// One run: the read position, the delivery and the cursor keeper, and the
// two ways of driving them (to the end of the file, or following it).
class Exporter {
 public:
  Exporter(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink,
           std::optional<Cursor> loaded)
      : s_(settings),
        stop_(settings.stop != nullptr ? *settings.stop : ProgramStop()),
        loaded_(loaded),
        position_(settings.log_path, settings.input),
        keeper_(settings.state_path, settings.log_path, sink, loaded),
        delivery_(formatter, sink,
                  DeliveryOptions{settings.follow, settings.destination_name, settings.log_path,
                                  settings.observer, &stop_},
                  [this](std::uint64_t offset) { Moved(offset); }),
        junk_(settings.log_path, settings.observer) {}

  int Plain() {
    Outcome outcome = Outcome::kDone;
    if (s_.log_path == kStandardInputLog) {
      position_.UseStandardInput();
      delivery_.StartAt(0);
    } else {
      platform::Result<OpenedFile> opened = OpenLogFile(s_.log_path);
      if (!opened) {
        cli::kExportVoice.Say("cannot read " + opened.error());
        return kExitUsage;
      }
      outcome = Start(std::move(*opened), true);
    }
    if (outcome == Outcome::kDone) outcome = FinishFile(position_);
    bool saved = keeper_.Save(true);
    return outcome == Outcome::kFailed || !saved ? kExitDeliveryFailed : kExitOk;
  }

  int Follow() {
    platform::FileWatch watch(s_.log_path.c_str());
    State state = State::kOpening;
    for (;;) {
      switch (state) {
        case State::kOpening:
          state = Opening(watch);
          break;
        case State::kReading:
          state = Reading(watch);
          break;
        case State::kReplaced:
          state = Replaced(watch);
          break;
        case State::kStopping:
          return Stopping();
        case State::kFailed:
          keeper_.Save(true);
          return kExitDeliveryFailed;
      }
    }
  }

  void SayJunkTotal() const { junk_.SayTotal(); }

 private:
  // --- following --------------------------------------------------------

  enum class State {
    kOpening,   // no file open: waiting for LOG to exist
    kReading,   // reading the file that LOG names
    kReplaced,  // LOG names another file or none: finishing the one open
    kStopping,  // asked to stop: deliver what was read, save, end
    kFailed,    // the cursor's rotated file could not be finished
  };

  State Opening(platform::FileWatch& watch) {
    if (stop_.StopRequested()) return State::kStopping;
    platform::Result<OpenedFile> opened = OpenLogFile(s_.log_path);
    if (!opened) {
      if (!said_waiting_) cli::kExportVoice.Say("waiting for " + opened.error());
      said_waiting_ = true;
      Wait(watch, watch.Watching() ? kWatchIdleMs : kPollMs);
      return State::kOpening;
    }
    said_waiting_ = false;
    Outcome outcome = Start(std::move(*opened), first_open_);
    first_open_ = false;
    if (outcome == Outcome::kStopped) return State::kStopping;
    return outcome == Outcome::kFailed ? State::kFailed : State::kReading;
  }

  State Reading(platform::FileWatch& watch) {
    // Looked at before reading, so that a file truncated and written again
    // is not read on from the old offset.
    switch (position_.LookAtName()) {
      case ReadPosition::Look::kReplaced:
        quiet_since_ = Clock::now();
        return State::kReplaced;
      case ReadPosition::Look::kTruncated:
        cli::kExportVoice.Say(s_.log_path + " was truncated: reading it again from the beginning");
        StartOver();
        break;
      case ReadPosition::Look::kSame:
        break;
    }
    std::uint64_t before = position_.ReadOffset();
    if (ReadAvailable(position_) == Outcome::kStopped) return State::kStopping;
    bool grew = position_.ReadOffset() != before;
    if (!grew && position_.Scanner().CanSettle()) {
      // Quiet for a while: a record that is whole if the file ends here is
      // taken now.
      position_.Scanner().Settle(scan_);
      if (DeliverScanned(position_) == Outcome::kStopped) return State::kStopping;
    }
    keeper_.Save();
    Wait(watch, position_.Scanner().CanSettle() ? kSettleMs
                : watch.Watching()              ? kWatchIdleMs
                                                : kPollMs);
    return State::kReading;
  }

  State Replaced(platform::FileWatch& watch) {
    std::uint64_t before = position_.ReadOffset();
    if (ReadAvailable(position_) == Outcome::kStopped) return State::kStopping;
    Clock::time_point now = Clock::now();
    if (position_.ReadOffset() != before) quiet_since_ = now;
    if (now - quiet_since_ < kReplacedQuiet) {
      keeper_.Save();
      Wait(watch, kSettleMs);
      return State::kReplaced;
    }
    if (FinishFile(position_, " (renamed or removed)") == Outcome::kStopped) {
      return State::kStopping;
    }
    if (platform::QueryRegularFile(s_.log_path.c_str())) {
      cli::kExportVoice.Say(s_.log_path + " was replaced (rotated): reading the new file");
    }
    // The cursor names no file until the new one opens: that one is read
    // from its beginning.
    position_.Close();
    StartOver();
    return State::kOpening;
  }

  int Stopping() {
    if (position_.Open()) {
      // A record that is whole so far counts. The sink sees the stop and
      // delivers only what it can at once.
      position_.Scanner().Settle(scan_);
      DeliverScanned(position_);
    }
    return keeper_.Save(true) ? kExitOk : kExitDeliveryFailed;
  }

  // Reading begins again at offset 0 of the file open (or of the next one).
  void StartOver() {
    position_.Reposition(0);
    delivery_.StartAt(0);
    keeper_.Place(position_.CursorAt(0), true);
    ReportPending();
  }

  // Waits for a change of the file, at most limit_ms, and less when a save
  // of the cursor is due sooner.
  void Wait(platform::FileWatch& watch, int limit_ms) {
    if (std::optional<Clock::duration> due = keeper_.UntilDue()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*due).count();
      limit_ms = std::clamp(static_cast<int>(ms) + 1, 1, limit_ms);
    }
    if (watch.Wait(limit_ms) && watch.Watching()) {
      // Appends come in bursts: a moment's pause lets one read take many.
      stop_.Pause(kGatherMs);
    }
  }

  // --- the file -----------------------------------------------------------

  // A file was just opened at LOG: decides where reading starts (the
  // cursor's offset when it is the cursor's file, else 0). When the
  // cursor's file was renamed away while we were stopped, its rest is
  // delivered first; when that is cut short, the position stays unchanged
  // and the cursor stays in that file.
  Outcome Start(OpenedFile opened, bool use_cursor) {
    std::uint64_t start = 0;
    if (use_cursor && loaded_) {
      const Cursor& cursor = *loaded_;
      if (cursor.identity != opened.status.identity) {
        bool drained = false;
        Outcome outcome = DrainRotatedFile(drained);
        if (outcome != Outcome::kDone) return outcome;
        if (!drained) {
          cli::kExportVoice.Say(
              s_.log_path +
              " is not the file that the state file's cursor was saved for "
              "(rotated while stopped, and gone?): reading it from the beginning");
        }
      } else if (opened.status.size < cursor.offset) {
        cli::kExportVoice.Say(s_.log_path +
                              " is shorter than the cursor's offset (truncated?): reading it from "
                              "the beginning");
      } else if (!FingerprintMatches(opened.file, cursor)) {
        cli::kExportVoice.Say(s_.log_path +
                              " does not begin as it did when the cursor was saved: reading it "
                              "from the beginning");
      } else {
        start = cursor.offset;
      }
    }
    position_.Reposition(start, &opened);
    reading_ = &position_;
    delivery_.StartAt(start);
    keeper_.Place(position_.CursorAt(start));
    ReportPending();
    return Outcome::kDone;
  }

  // Looks beside LOG for the cursor's file under another name (logrotate's
  // log.log.1) and, when it is there, delivers the rest of it. drained
  // tells whether it was found.
  Outcome DrainRotatedFile(bool& drained) {
    drained = false;
    const Cursor& cursor = *loaded_;
    std::string directory = platform::DirectoryOf(s_.log_path);
    platform::Result<std::vector<std::string>> names =
        platform::DirectoryEntries(directory.c_str());
    if (!names) {
      cli::kExportVoice.Say("cannot look for the cursor's file in " + names.error());
      return Outcome::kDone;
    }
    for (const std::string& name : *names) {
      std::string path = platform::JoinPath(directory, name);
      platform::Result<platform::FileStatus> status = platform::QueryRegularFile(path.c_str());
      if (!status || status->identity != cursor.identity || status->size < cursor.offset) continue;
      platform::Result<OpenedFile> opened = OpenLogFile(path);
      if (!opened || !FingerprintMatches(opened->file, cursor)) continue;
      drained = true;
      cli::kExportVoice.Say(s_.log_path + " was rotated while stopped: first the rest of " + path);
      ReadPosition old(path, s_.input);
      old.Reposition(cursor.offset, &*opened);
      reading_ = &old;
      delivery_.StartAt(cursor.offset);
      keeper_.Place(old.CursorAt(cursor.offset));
      Outcome outcome = FinishFile(old);
      reading_ = &position_;
      return outcome;
    }
    return Outcome::kDone;
  }

  // Reads and delivers up to the current end of the file. A read error
  // fails a plain run; a follow run says so and looks again later.
  Outcome ReadAvailable(ReadPosition& position) {
    for (;;) {
      if (stop_.StopRequested()) return Outcome::kStopped;
      platform::Result<std::size_t> n = position.ReadMore(scan_);
      if (!n) {
        read_trouble_.Say(n.error());
        return s_.follow ? Outcome::kDone : Outcome::kFailed;
      }
      read_trouble_.Clear();
      if (*n == 0) return Outcome::kDone;
      ReportPending();
      Outcome outcome = DeliverScanned(position);
      if (outcome != Outcome::kDone) return outcome;
    }
  }

  // The file ends here: reads it to its end, delivers, and reports a record
  // that it cuts off (whose bytes stay before the cursor).
  Outcome FinishFile(ReadPosition& position, const char* note = "") {
    Outcome outcome = ReadAvailable(position);
    if (outcome != Outcome::kDone) return outcome;
    std::uint64_t cut = position.Scanner().Finish(scan_);
    outcome = DeliverScanned(position);
    if (cut > 0) {
      cli::kExportVoice.Say(position.Name() + note + ": " + std::to_string(cut) +
                            " bytes at offset " + std::to_string(position.Scanner().Position()) +
                            " begin a record that the file cuts off; skipped");
    }
    return outcome;
  }

  // Delivers the records that the scanner handed out and reports its junk.
  Outcome DeliverScanned(ReadPosition& position) {
    for (const records::JunkStretch& junk : scan_.junk) junk_.Note(junk);
    Outcome outcome = delivery_.Deliver(scan_, position.Scanner().Position());
    scan_.Clear();
    // A plain run ends at a cursor that cannot be saved; a follow run goes
    // on and tries again.
    if (outcome == Outcome::kDone && save_failed_ && !s_.follow) return Outcome::kFailed;
    return outcome;
  }

  // --- the cursor and the onlooker ------------------------------------------

  void Moved(std::uint64_t offset) {
    keeper_.Place(reading_->CursorAt(offset));
    if (!keeper_.Save()) save_failed_ = true;
    ReportPending();
  }

  void ReportPending() {
    if (s_.observer == nullptr) return;
    std::uint64_t size = reading_->KnownSize();
    std::uint64_t pending = size - std::min(size, delivery_.DeliveredOffset());
    if (pending == reported_pending_) return;
    reported_pending_ = pending;
    s_.observer->PendingBytes(pending);
  }

  const ExportSettings& s_;
  StopSource& stop_;
  std::optional<Cursor> loaded_;  // as the state file held it

  ReadPosition position_;               // LOG
  ReadPosition* reading_ = &position_;  // what is being delivered: LOG or its rotated file
  CursorKeeper keeper_;
  Delivery delivery_;
  JunkReport junk_;
  records::ScanOutput scan_;

  bool first_open_ = true;
  bool said_waiting_ = false;
  Clock::time_point quiet_since_{};
  RepeatedNotice read_trouble_;
  bool save_failed_ = false;
  std::uint64_t reported_pending_ = ~std::uint64_t{0};
};

}  // namespace

int RunExport(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink) {
  std::optional<Cursor> loaded;
  if (!settings.state_path.empty()) {
    platform::Result<std::optional<Cursor>> cursor = LoadCursor(settings.state_path);
    if (!cursor) {
      cli::kExportVoice.Say("state file " + cursor.error() + "; remove it to export " +
                            settings.log_path + " from its beginning");
      return kExitUsage;
    }
    loaded = *cursor;
  }
  Exporter exporter(settings, formatter, sink, loaded);
  int status = settings.follow ? exporter.Follow() : exporter.Plain();
  exporter.SayJunkTotal();
  return status;
}

}  // namespace varnholt::exporter
