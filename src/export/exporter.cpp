#include "export/exporter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "export/cursor.h"
#include "export/event_time.h"
#include "export/record_reader.h"
#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/file_watch.h"
#include "platform/positioned_file.h"
#include "platform/stop_signals.h"

namespace varnholt::exporter {

namespace {

using Clock = std::chrono::steady_clock;

// A batch is handed to the sink once its lines reach this size or count.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kBatchMessages = 4096;
// The cursor is saved at most this often, and after at most this much of
// the file, besides at the end: each save costs a few disk flushes.
constexpr auto kSaveEvery = std::chrono::milliseconds(250);
constexpr std::uint64_t kSaveAfterBytes = 4 * 1024 * 1024;
// Junk stretches shown one by one; the rest are counted.
constexpr int kJunkShown = 10;
// Follow: pauses between looks at the file.
constexpr int kWatchIdleMs = 1000;    // with change notifications
constexpr int kPollMs = 250;          // without
constexpr int kSettleMs = 100;        // before taking a record that may still grow
constexpr int kGatherMs = 50;         // after a change is seen, before reading
// A file renamed away is read until it has been quiet this long.
constexpr auto kReplacedQuiet = std::chrono::milliseconds(200);
constexpr int kRetryFirstS = 1;
constexpr int kRetryMaxS = 30;

void Say(const std::string& text) {
  std::string line = "varnholt-export: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

enum class Step { kOk, kFailed, kStopped };

class Exporter {
 public:
  Exporter(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink)
      : s_(settings), formatter_(formatter), sink_(sink) {}

  int Run() {
    if (!s_.state_path.empty()) {
      std::string error;
      switch (LoadCursor(s_.state_path, cursor_, error)) {
        case CursorLoad::kLoaded: have_cursor_ = true; break;
        case CursorLoad::kMissing: break;
        case CursorLoad::kFailed:
          Say("state file " + s_.state_path + " is not usable (" + error +
              "); remove it to export " + s_.log_path + " from its beginning");
          return kExitUsage;
      }
    }
    int status = s_.follow ? Follow() : Plain();
    ReportJunkTotal();
    return status;
  }

 private:
  // Stops a sink that waits on its peer when the program is asked to stop.
  class StopControl final : public DeliveryControl {
   public:
    bool StopRequested() override { return platform::StopRequested(); }
    void Delivered(std::size_t) override {}
  };

  // --- plain run ----------------------------------------------------------

  int Plain() {
    std::string error;
    file_ = platform::PositionedFile::Open(s_.log_path.c_str(), error);
    if (!file_.Valid()) {
      Say("cannot read " + s_.log_path + ": " + error);
      return kExitUsage;
    }
    Step step = Step::kOk;
    switch (StartFile(true)) {
      case Start::kOk: step = ReadAvailable(); break;
      case Start::kUnusable: return kExitUsage;
      case Start::kFailed: step = Step::kFailed; break;
      case Start::kStopped: step = Step::kStopped; break;
    }
    if (step == Step::kOk && !platform::StopRequested()) {
      std::uint64_t cut = scanner_.Finish(scan_);
      step = DeliverScanned();
      if (cut > 0) {
        Say(s_.log_path + ": " + std::to_string(cut) + " bytes at offset " +
            std::to_string(scanner_.Position()) +
            " begin a record that the file cuts off; skipped");
      }
    }
    bool saved = SaveCursor(true);
    if (step == Step::kFailed || !saved) return kExitDeliveryFailed;
    return kExitOk;
  }

  // --- follow run ---------------------------------------------------------

  int Follow() {
    platform::FileWatch watch(s_.log_path.c_str());
    bool first = true;
    bool said_waiting = false;
    bool failed = false;
    while (!platform::StopRequested()) {
      if (!file_.Valid()) {
        std::string error;
        file_ = platform::PositionedFile::Open(s_.log_path.c_str(), error);
        if (!file_.Valid()) {
          if (!said_waiting) Say("waiting for " + s_.log_path + " (" + error + ")");
          said_waiting = true;
          watch.Wait(watch.Watching() ? kWatchIdleMs : kPollMs);
          continue;
        }
        said_waiting = false;
        Start start = StartFile(first);
        if (start == Start::kUnusable) return kExitUsage;
        if (start != Start::kOk) {
          failed = start == Start::kFailed;
          break;
        }
        first = false;
      }
      std::uint64_t before = read_offset_;
      Step step = ReadAvailable();
      if (step == Step::kStopped) {
        failed = true;
        break;
      }
      bool grew = read_offset_ != before;
      ReportPending();
      if (LookForRotation(grew)) continue;
      if (!grew && scanner_.CanSettle()) {
        // Quiet for a while: a record that is whole if the file ends here
        // is taken now.
        scanner_.Settle(scan_);
        if (DeliverScanned() == Step::kStopped) {
          failed = true;
          break;
        }
      }
      SaveCursor(false);
      int wait = scanner_.CanSettle() || replaced_ ? kSettleMs
                 : watch.Watching()                 ? kWatchIdleMs
                                                    : kPollMs;
      if (dirty_ && !s_.state_path.empty()) {
        // Wake for the cursor's save that is due.
        auto due = std::chrono::duration_cast<std::chrono::milliseconds>(last_save_ + kSaveEvery -
                                                                         Clock::now());
        wait = std::clamp(static_cast<int>(due.count()) + 1, 1, wait);
      }
      if (watch.Wait(wait) && watch.Watching()) {
        // Appends come in bursts: a moment's pause lets one read take many.
        platform::PauseUnlessStopped(kGatherMs);
      }
    }
    if (!failed && file_.Valid()) {
      // Deliver what was read: a record that is whole so far counts.
      scanner_.Settle(scan_);
      failed = DeliverScanned() != Step::kOk;
    }
    bool saved = SaveCursor(true);
    return failed || !saved ? kExitDeliveryFailed : kExitOk;
  }

  // Handles a rename, a delete or a truncation of the file being read.
  // True when reading starts over (with another file or from 0).
  bool LookForRotation(bool grew) {
    std::optional<platform::FileStatus> now = platform::QueryRegularFile(s_.log_path.c_str());
    std::optional<platform::FileStatus> open = file_.Status();
    if (!now || !open || now->identity != identity_) {
      // The name stands for another file, or none. The decoy may still be
      // writing a record into the old file that it opened before the
      // rename: the old file is finished once it has been quiet a while.
      Clock::time_point t = Clock::now();
      if (!replaced_ || grew) {
        replaced_ = true;
        replaced_quiet_since_ = t;
        return false;
      }
      if (t - replaced_quiet_since_ < kReplacedQuiet) return false;
      replaced_ = false;
      if (ReadAvailable() == Step::kStopped) return false;
      std::uint64_t cut = scanner_.Finish(scan_);
      if (DeliverScanned() == Step::kStopped) return false;
      if (cut > 0) {
        Say(s_.log_path + " (renamed or removed): " + std::to_string(cut) + " bytes at offset " +
            std::to_string(scanner_.Position()) + " begin a record that the file cuts off; skipped");
      }
      file_.Close();
      if (now) Say(s_.log_path + " was replaced (rotated): reading the new file");
      // A new file at the name is read from its beginning.
      StartOver(platform::FileIdentity{});
      return true;
    }
    replaced_ = false;
    bool truncated = open->size < read_offset_;
    if (!truncated && head_length_ > 0) {
      std::array<char, kFingerprintBytes> head{};
      std::optional<std::size_t> n = file_.ReadAt(0, head.data(), head_length_);
      truncated = n && (*n < head_length_ || std::memcmp(head.data(), head_.data(), *n) != 0);
    }
    if (truncated) {
      Say(s_.log_path + " was truncated: reading it again from the beginning");
      StartOver(identity_);
      return true;
    }
    return false;
  }

  // Reading begins again at offset 0 of the file of that identity (empty:
  // whatever file is opened next).
  void StartOver(platform::FileIdentity identity) {
    identity_ = identity;
    read_offset_ = 0;
    delivered_offset_ = 0;
    head_length_ = 0;
    scanner_.Reset(0);
    scan_.Clear();
    dirty_ = true;
    if (!s_.state_path.empty()) last_save_ = Clock::time_point{};  // save at once
  }

  // --- the file -------------------------------------------------------------

  enum class Start { kOk, kUnusable, kFailed, kStopped };

  // A file was just opened: decides where reading starts (the cursor's
  // offset when it is the cursor's file, else 0). When the cursor's file was
  // renamed away while we were stopped, its rest is read first.
  Start StartFile(bool use_cursor) {
    std::optional<platform::FileStatus> status = file_.Status();
    if (!status) {
      Say("cannot examine " + s_.log_path);
      return Start::kUnusable;
    }
    bool drained = false;
    if (use_cursor && have_cursor_ && cursor_.identity != status->identity) {
      Step step = DrainRotatedFile(drained);
      if (step == Step::kFailed) return Start::kFailed;
      if (step == Step::kStopped || platform::StopRequested()) return Start::kStopped;
    }
    bool new_file = status->identity != identity_;
    identity_ = status->identity;
    std::uint64_t start = new_file ? 0 : read_offset_;
    if (use_cursor && have_cursor_) {
      start = 0;
      if (cursor_.identity != status->identity) {
        if (!drained) {
          Say(s_.log_path + " is not the file that the state file's cursor was saved for "
              "(rotated while stopped, and gone?): reading it from the beginning");
        }
      } else if (status->size < cursor_.offset) {
        Say(s_.log_path + " is shorter than the cursor's offset (truncated?): reading it from "
            "the beginning");
      } else if (!FingerprintMatches(file_)) {
        Say(s_.log_path + " does not begin as it did when the cursor was saved: reading it "
            "from the beginning");
      } else {
        start = cursor_.offset;
      }
    }
    read_offset_ = start;
    delivered_offset_ = start;
    scanner_.Reset(start);
    head_length_ = 0;
    RefreshHead();
    // The cursor names this file from now on.
    saved_ = Cursor{identity_, start, 0, 0};
    dirty_ = !have_cursor_ || cursor_.identity != identity_ || cursor_.offset != start;
    return Start::kOk;
  }

  bool FingerprintMatches(const platform::PositionedFile& file) {
    std::array<char, kFingerprintBytes> head{};
    std::optional<std::size_t> n = file.ReadAt(0, head.data(), cursor_.fingerprint_length);
    return n && *n == cursor_.fingerprint_length &&
           Fingerprint(std::string_view(head.data(), *n)) == cursor_.fingerprint;
  }

  // Looks beside LOG for the cursor's file under another name (logrotate's
  // log.log.1) and, when it is there, delivers its records after the
  // cursor. drained tells whether it was found.
  Step DrainRotatedFile(bool& drained) {
    drained = false;
    std::string directory = platform::DirectoryOf(s_.log_path);
    std::string found;
    platform::PositionedFile old;
    for (const std::string& name : platform::DirectoryEntries(directory.c_str())) {
      std::string path = platform::JoinPath(directory, name);
      std::optional<platform::FileStatus> status = platform::QueryRegularFile(path.c_str());
      if (!status || status->identity != cursor_.identity || status->size < cursor_.offset) {
        continue;
      }
      std::string error;
      old = platform::PositionedFile::Open(path.c_str(), error);
      if (old.Valid() && FingerprintMatches(old)) {
        found = path;
        break;
      }
      old.Close();
    }
    if (found.empty()) return Step::kOk;
    drained = true;
    Say(s_.log_path + " was rotated while stopped: first the rest of " + found);
    platform::PositionedFile current = std::move(file_);
    file_ = std::move(old);
    identity_ = cursor_.identity;
    read_offset_ = cursor_.offset;
    delivered_offset_ = cursor_.offset;
    scanner_.Reset(cursor_.offset);
    head_length_ = 0;
    RefreshHead();
    saved_ = cursor_;
    dirty_ = false;
    Step step = ReadAvailable();
    if (step == Step::kOk && !platform::StopRequested()) {
      std::uint64_t cut = scanner_.Finish(scan_);
      step = DeliverScanned();
      if (cut > 0) {
        Say(found + ": " + std::to_string(cut) + " bytes at offset " +
            std::to_string(scanner_.Position()) + " begin a record that the file cuts off; skipped");
      }
    }
    if (step != Step::kOk || platform::StopRequested()) {
      // The cursor stays in the old file; the next run goes on there.
      return step == Step::kOk ? Step::kStopped : step;
    }
    file_ = std::move(current);
    return Step::kOk;
  }

  // Keeps the file's first bytes, to see a truncation that was followed by
  // new records before we looked.
  void RefreshHead() {
    if (head_length_ == kFingerprintBytes) return;
    std::optional<std::size_t> n = file_.ReadAt(0, head_.data(), kFingerprintBytes);
    if (n) head_length_ = static_cast<std::uint32_t>(*n);
  }

  // Reads and delivers up to the current end of the file.
  Step ReadAvailable() {
    for (;;) {
      if (s_.follow && platform::StopRequested()) return Step::kOk;
      std::span<char> space = scanner_.Space();
      std::optional<std::size_t> n = file_.ReadAt(read_offset_, space.data(), space.size());
      if (!n) {
        Say("cannot read " + s_.log_path + " at offset " + std::to_string(read_offset_));
        return s_.follow ? Step::kOk : Step::kFailed;
      }
      if (*n == 0) return Step::kOk;
      read_offset_ += *n;
      scanner_.Scan(*n, scan_);
      if (head_length_ < kFingerprintBytes) RefreshHead();
      Step step = DeliverScanned();
      if (step != Step::kOk) return step;
      if (!s_.follow && platform::StopRequested()) return Step::kOk;
    }
  }

  // --- delivery -------------------------------------------------------------

  struct Pending {
    RecordKind kind;
    std::size_t time_at;
    std::size_t body_at;
    std::size_t body_size;
    std::uint64_t end_offset;
  };

  // Delivers the records of scan_ and reports its junk, then moves the
  // cursor to the scanner's position.
  Step DeliverScanned() {
    for (const JunkStretch& junk : scan_.junk) NoteJunk(junk);
    for (const Record& record : scan_.records) {
      std::optional<EventTime> time = times_.Convert(record.time);
      if (!time) {
        Say(s_.log_path + ": the record at offset " + std::to_string(record.offset) +
            " has a local time that this system cannot place; skipped");
        continue;
      }
      if (s_.observer != nullptr) s_.observer->EventRead(record.kind, record.port, time->epoch_ms);
      Pending p{record.kind, text_.size(), 0, 0, record.offset + record.length};
      text_.append(time->Text());
      p.body_at = text_.size();
      formatter_.Append(record, *time, text_);
      p.body_size = text_.size() - p.body_at;
      pending_.push_back(p);
      if (text_.size() >= kBatchBytes || pending_.size() >= kBatchMessages) {
        Step step = Flush();
        if (step != Step::kOk) {
          scan_.Clear();
          return step;
        }
      }
    }
    scan_.Clear();
    Step step = Flush();
    if (step != Step::kOk) return step;
    if (scanner_.Position() != delivered_offset_) {
      delivered_offset_ = scanner_.Position();
      dirty_ = true;
    }
    ReportPending();
    return SaveCursor(false) || s_.follow ? Step::kOk : Step::kFailed;
  }

  Step Flush() {
    if (pending_.empty()) return Step::kOk;
    messages_.clear();
    for (const Pending& p : pending_) {
      messages_.push_back(SinkMessage{
          p.kind == RecordKind::kConnect ? "connect" : "disconnect",
          std::string_view(text_).substr(p.time_at, EventTime{}.text.size()),
          std::string_view(text_).substr(p.body_at, p.body_size)});
    }
    std::size_t done = 0;
    int retry_s = kRetryFirstS;
    Step result = Step::kOk;
    while (done < messages_.size()) {
      std::size_t n = sink_.Deliver(std::span<const SinkMessage>(messages_).subspan(done), control_);
      n = std::min(n, messages_.size() - done);
      if (n > 0) {
        if (s_.observer != nullptr) s_.observer->EventsDelivered(n);
        done += n;
        delivered_offset_ = pending_[done - 1].end_offset;
        dirty_ = true;
        if (failing_) {
          Say("delivery to " + s_.destination_name + " works again");
          failing_ = false;
        }
        retry_s = kRetryFirstS;
      }
      if (done == messages_.size()) break;
      if (n > 0) continue;  // progress: try the rest at once
      if (!s_.follow) {
        if (s_.observer != nullptr) s_.observer->DeliveryFailed();
        Say("cannot deliver to " + s_.destination_name + ": " + sink_.Error());
        result = Step::kFailed;
        break;
      }
      if (s_.observer != nullptr) s_.observer->DeliveryFailed();
      ReportPending();
      Say("delivery to " + s_.destination_name + " failed: " + sink_.Error() + "; trying again in " +
          std::to_string(retry_s) + " s");
      failing_ = true;
      sink_.Reset();
      if (platform::PauseUnlessStopped(retry_s * 1000)) {
        result = Step::kStopped;
        break;
      }
      retry_s = std::min(retry_s * 2, kRetryMaxS);
    }
    pending_.clear();
    text_.clear();
    return result;
  }

  // Saves the cursor when it moved and a save is due (or force). False when
  // the save failed.
  bool SaveCursor(bool force) {
    if (s_.state_path.empty() || !dirty_) return true;
    Clock::time_point now = Clock::now();
    if (!force && now - last_save_ < kSaveEvery &&
        delivered_offset_ - std::min(delivered_offset_, saved_.offset) < kSaveAfterBytes) {
      return true;
    }
    // A failed save is tried again at the next due time, not at once.
    last_save_ = now;
    // The events before the cursor must be on the disk before the cursor is.
    if (!sink_.Sync()) {
      Say(sink_.Error() + "; the cursor stays where it was");
      return false;
    }
    Cursor cursor{identity_, delivered_offset_, 0, 0};
    cursor.fingerprint_length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(head_length_, delivered_offset_));
    cursor.fingerprint = Fingerprint(std::string_view(head_.data(), cursor.fingerprint_length));
    std::string error;
    if (!exporter::SaveCursor(s_.state_path, cursor, s_.log_path, error)) {
      Say("cannot save the cursor to " + s_.state_path + ": " + error);
      return false;
    }
    saved_ = cursor;
    dirty_ = false;
    return true;
  }

  // --- reports -------------------------------------------------------------

  // Tells the observer how much of the file is not delivered yet.
  void ReportPending() {
    if (s_.observer == nullptr || !file_.Valid()) return;
    std::optional<platform::FileStatus> status = file_.Status();
    if (!status) return;
    s_.observer->PendingBytes(status->size - std::min(status->size, delivered_offset_));
  }

  void NoteJunk(const JunkStretch& junk) {
    if (s_.observer != nullptr) s_.observer->SkippedBytes(junk.length);
    ++junk_count_;
    junk_bytes_ += junk.length;
    if (junk_count_ <= kJunkShown) {
      Say(s_.log_path + ": " + std::to_string(junk.length) + " bytes at offset " +
          std::to_string(junk.offset) + " form no record; skipped" +
          (junk_count_ == kJunkShown ? " (further stretches are only counted)" : ""));
    }
  }

  void ReportJunkTotal() {
    if (junk_count_ > kJunkShown) {
      Say(s_.log_path + ": " + std::to_string(junk_count_) + " stretches (" +
          std::to_string(junk_bytes_) + " bytes) that form no record were skipped in all");
    }
  }

  const ExportSettings& s_;
  const EventFormatter& formatter_;
  Sink& sink_;
  StopControl control_;

  Cursor cursor_;  // as loaded
  bool have_cursor_ = false;

  platform::PositionedFile file_;
  platform::FileIdentity identity_;
  std::uint64_t read_offset_ = 0;
  std::array<char, kFingerprintBytes> head_{};
  std::uint32_t head_length_ = 0;
  RecordScanner scanner_;
  ScanOutput scan_;

  TimeConverter times_;
  std::string text_;
  std::vector<Pending> pending_;
  std::vector<SinkMessage> messages_;
  bool failing_ = false;
  bool replaced_ = false;  // the name stands for another file than the one open
  Clock::time_point replaced_quiet_since_{};

  std::uint64_t delivered_offset_ = 0;
  Cursor saved_;
  bool dirty_ = false;
  Clock::time_point last_save_{};

  std::uint64_t junk_count_ = 0;
  std::uint64_t junk_bytes_ = 0;
};

}  // namespace

int RunExport(const ExportSettings& settings, const EventFormatter& formatter, Sink& sink) {
  Exporter exporter(settings, formatter, sink);
  return exporter.Run();
}

}  // namespace varnholt::exporter
