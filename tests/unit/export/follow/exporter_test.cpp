// The export run in process: RunExport over a real file that the test
// appends to, renames and truncates, a scripted sink, and a stop and pauses
// of the test's own.
#include "export/follow/exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export/follow/cursor.h"
#include "export/follow/notices.h"
#include "export/forms/formats.h"
#include "platform/file_identity.h"
#include "platform/text_mode.h"
#include "records/event_time.h"
#include "records/records.h"

namespace varnholt::exporter {
namespace {

using namespace std::chrono_literals;

// The record as log.log stores it; i tells records apart.
std::string RecordBytes(int i) {
  records::ConnectionInfo info{
      {10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}, 23};
  platform::LocalTimestamp t{2026, 1, 5, 7, 3, static_cast<std::uint16_t>(i % 60)};
  return platform::EncodeTextMode(records::FormatConnectRecord(info, t));
}

// A sensor's JSON line for record i, with log.offset 1000 + i (what the
// scripted sink below reads back from the CSV row).
std::string JsonLineBytes(int i) {
  records::Record r;
  r.address = {10, 0, 0, static_cast<std::uint8_t>(i % 250 + 1)};
  r.port = 23;
  r.time = {2026, 1, 5, 7, 3, static_cast<std::uint16_t>(i % 60)};
  r.offset = 1000 + static_cast<std::uint64_t>(i);
  EventFormatter formatter(Format::kJsonLines, *LoadMessageTexts(), "sensor-a", "log.log");
  std::string line;
  formatter.Append(r, records::MakeEventTime(r.time, records::SecondsAsIfUtc(r.time)), line);
  return line + "\n";
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// A sink that does what its script says, one step per call, and delivers
// everything once the script is done.
class ScriptedSink final : public Sink {
 public:
  struct Step {
    std::size_t deliver = 0;       // how many of the call's messages
    bool hold_until_stop = false;  // then waits for a stop, as a slow peer makes it
  };

  explicit ScriptedSink(std::vector<Step> script = {}) : script_(script.begin(), script.end()) {}

  std::size_t Deliver(std::span<const SinkMessage> messages, DeliveryControl& control) override {
    Step step{messages.size(), false};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
      step.deliver = std::min(step.deliver, messages.size());
      for (std::size_t i = 0; i < step.deliver; ++i) {
        std::string_view body = messages[i].body;
        body = body.substr(0, body.find_last_not_of(',') + 1);  // the empty scan columns
        offsets_.push_back(std::stoull(std::string(body.substr(body.rfind(',') + 1))));
      }
    }
    if (step.hold_until_stop) {
      control.Delivered(step.deliver);
      while (!control.StopRequested()) std::this_thread::sleep_for(5ms);
    }
    if (step.deliver < messages.size()) error_ = "scripted failure";
    return step.deliver;
  }

  // The log.offset of every event delivered, in order.
  std::vector<std::uint64_t> Offsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }

 private:
  std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<std::uint64_t> offsets_;
  int calls_ = 0;
};

// A stop that the test asks for, and pauses that pass at once and are
// written down (the export's own clock for settling still runs).
class TestStop final : public StopSource {
 public:
  bool StopRequested() override { return stop_.load(); }
  bool Pause(int milliseconds) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(milliseconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 10)));
    return stop_.load();
  }
  void Stop() { stop_.store(true); }
  // The pauses of at least a second: the back-off between attempts.
  std::vector<int> BackOffs() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> long_ones;
    for (int p : pauses_) {
      if (p >= 1000) long_ones.push_back(p);
    }
    return long_ones;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> pauses_;
};

class CountingObserver final : public ExportObserver {
 public:
  void EventRead(records::RecordKind kind, std::uint16_t port, std::int64_t epoch_ms) override {
    ++read;
    if (kind == records::RecordKind::kConnect && port == 23 && epoch_ms > 0) ++read_as_expected;
  }
  void ScanRead(records::RecordKind, records::ScanKinds, std::uint64_t, std::int64_t) override {
    ++read;
  }
  void EventsDelivered(std::uint64_t count) override { delivered += count; }
  void DeliveryFailed() override { ++failed; }
  void PendingBytes(std::uint64_t bytes) override {
    pending = bytes;
    ++pending_reports;
  }
  void SkippedBytes(std::uint64_t bytes) override { skipped += bytes; }

  int read = 0, read_as_expected = 0, failed = 0, pending_reports = 0;
  std::uint64_t delivered = 0, pending = 0, skipped = 0;
};

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A run on a thread of its own; one that a failed assertion leaves behind
// is stopped, so that the test ends.
struct RunningExport {
  std::future<int> result;
  TestStop* stop;
  RunningExport(std::future<int> r, TestStop* s) : result(std::move(r)), stop(s) {}
  RunningExport(RunningExport&&) = default;
  ~RunningExport() {
    if (result.valid()) {
      stop->Stop();
      result.wait();
    }
  }
};

class ExportRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // Unique to this run, so that runs side by side do not share files.
    std::string stamp = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    prefix_ = testing::TempDir() + "export_follow_test_" + name + "_" + stamp + "_";
    log_ = prefix_ + "log.log";
    state_ = prefix_ + "export.state";
    for (const std::string& p : {log_, log_ + ".1", state_}) std::remove(p.c_str());
  }
  void TearDown() override {
    for (const std::string& p : {log_, log_ + ".1", state_}) std::remove(p.c_str());
  }

  ExportSettings Settings(bool follow, std::string state = "") {
    ExportSettings s;
    s.log_path = log_;
    s.follow = follow;
    s.state_path = state.empty() ? state_ : state;
    s.destination_name = "the test";
    s.observer = &observer_;
    s.stop = &stop_;
    return s;
  }

  // Starts RunExport on a thread of its own.
  RunningExport Start(ExportSettings settings, Sink& sink) {
    settings_ = std::move(settings);
    auto* stop = static_cast<TestStop*>(settings_.stop);  // always one of ours here
    return RunningExport(
        std::async(std::launch::async,
                   [this, &sink] { return RunExport(settings_, formatter_, sink); }),
        stop);
  }

  // Stops the run and returns its exit status (-1 when it did not end).
  int StopAndWait(RunningExport& run) {
    stop_.Stop();
    if (run.result.wait_for(10s) != std::future_status::ready) return -1;
    return run.result.get();
  }

  std::optional<Cursor> SavedCursor() {
    platform::Result<std::optional<Cursor>> cursor = LoadCursor(state_);
    return cursor ? *cursor : std::nullopt;
  }

  platform::FileIdentity IdentityOf(const std::string& path) {
    platform::Result<platform::FileStatus> status = platform::QueryRegularFile(path.c_str());
    return status ? status->identity : platform::FileIdentity{};
  }

  std::string prefix_, log_, state_;
  TestStop stop_;
  CountingObserver observer_;
  EventFormatter formatter_{Format::kCsv, *LoadMessageTexts(), "sensor", "log.log"};
  ExportSettings settings_;
};

const std::size_t kRecord = RecordBytes(0).size();

TEST_F(ExportRun, FollowsAppendsARenameAndATruncation) {
  Append(log_, RecordBytes(0) + RecordBytes(1));
  ScriptedSink sink;
  RunningExport run = Start(Settings(true), sink);
  auto delivered = [&](std::size_t n) {
    return WaitFor([&] { return sink.Offsets().size() >= n; });
  };
  ASSERT_TRUE(delivered(2));

  Append(log_, RecordBytes(2));
  ASSERT_TRUE(delivered(3));

  // Rotation: the decoy still writes one record into the renamed file,
  // then the next one creates the new file.
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", RecordBytes(3));
  Append(log_, RecordBytes(4));
  ASSERT_TRUE(delivered(5));

  // copytruncate: cut to nothing, then written again (longer than before,
  // so only the changed head tells).
  std::ofstream(log_, std::ios::binary | std::ios::trunc) << RecordBytes(5) + RecordBytes(6);
  ASSERT_TRUE(delivered(7)) << testing::PrintToString(sink.Offsets());

  EXPECT_EQ(StopAndWait(run), kExitOk);
  EXPECT_EQ(sink.Offsets(),
            (std::vector<std::uint64_t>{0, kRecord, 2 * kRecord, 3 * kRecord, 0, 0, kRecord}));
  std::optional<Cursor> cursor = SavedCursor();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->identity, IdentityOf(log_));
  EXPECT_EQ(cursor->offset, 2 * kRecord);
}

TEST_F(ExportRun, AStopDuringALongDeliveryEndsItAtTheDeliveredPrefix) {
  for (int i = 0; i < 5; ++i) Append(log_, RecordBytes(i));
  // Two events get through, then the peer makes no more progress.
  ScriptedSink sink({{2, true}});
  RunningExport run = Start(Settings(true), sink);
  // The cursor is saved while the call still runs.
  ASSERT_TRUE(WaitFor([&] {
    std::optional<Cursor> c = SavedCursor();
    return c && c->offset == 2 * kRecord;
  }));
  EXPECT_EQ(run.result.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(StopAndWait(run), kExitOk);  // a stop is no failure
  std::optional<Cursor> cursor = SavedCursor();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->offset, 2 * kRecord);
  EXPECT_EQ(observer_.delivered, 2u);
}

TEST_F(ExportRun, AFailureAfterSomeProgressIsSaidAndTheRestSentAgain) {
  for (int i = 0; i < 5; ++i) Append(log_, RecordBytes(i));
  ScriptedSink sink({{2, false}});
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(false), sink);
  ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.result.get(), kExitOk);
  EXPECT_NE(err.find("failed after 2 of 5 events: scripted failure"), std::string::npos) << err;
  EXPECT_EQ(sink.Offsets(),
            (std::vector<std::uint64_t>{0, kRecord, 2 * kRecord, 3 * kRecord, 4 * kRecord}));
  EXPECT_EQ(observer_.failed, 1);
}

TEST_F(ExportRun, FailedDeliveryBacksOffFromOneSecondDoublingToThirty) {
  Append(log_, RecordBytes(0));
  ScriptedSink sink(std::vector<ScriptedSink::Step>(7, {0, false}));
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(true), sink);
  bool arrived = WaitFor([&] { return sink.Offsets().size() == 1; });
  int status = StopAndWait(run);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(status, kExitOk);
  EXPECT_EQ(stop_.BackOffs(), (std::vector<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(observer_.failed, 7);
  EXPECT_NE(err.find("works again"), std::string::npos) << err;
}

TEST_F(ExportRun, AStopWhileBackingOffIsNoFailureAndSavesTheCursor) {
  Append(log_, RecordBytes(0) + RecordBytes(1));
  ScriptedSink sink(std::vector<ScriptedSink::Step>(100000, {0, false}));
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(true), sink);
  bool backing_off = WaitFor([&] { return stop_.BackOffs().size() >= 3; });
  int status = StopAndWait(run);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(backing_off);
  EXPECT_EQ(status, kExitOk);
  std::optional<Cursor> cursor = SavedCursor();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->offset, 0u);
  EXPECT_TRUE(sink.Offsets().empty());
}

TEST_F(ExportRun, AnUnwritableStateLocationIsSaidOnceAndFailsTheRun) {
  ScriptedSink sink;
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(true, prefix_ + "no-such-dir/export.state"), sink);
  // Every append moves the cursor, and a save is due each time.
  for (int i = 0; i < 6; ++i) {
    Append(log_, RecordBytes(i));
    WaitFor([&] { return sink.Offsets().size() == static_cast<std::size_t>(i + 1); });
    std::this_thread::sleep_for(300ms);
  }
  int status = StopAndWait(run);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitDeliveryFailed);
  EXPECT_EQ(sink.Offsets().size(), 6u);
  std::size_t said = 0;
  for (std::size_t at = err.find("cannot save the cursor"); at != std::string::npos;
       at = err.find("cannot save the cursor", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << err;
}

TEST_F(ExportRun, JsonLinesFollowARenameATruncationAndATornLastLine) {
  const std::size_t line = JsonLineBytes(0).size();
  Append(log_, JsonLineBytes(0) + JsonLineBytes(1));
  ScriptedSink sink;
  RunningExport run = Start(Settings(true), sink);
  auto delivered = [&](std::size_t n) {
    return WaitFor([&] { return sink.Offsets().size() >= n; });
  };
  ASSERT_TRUE(delivered(2));

  // Half a line: held, and the cursor stays before it.
  const std::string torn = JsonLineBytes(2);
  Append(log_, torn.substr(0, 100));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink.Offsets().size(), 2u);
  ASSERT_TRUE(WaitFor([&] {
    std::optional<Cursor> c = SavedCursor();
    return c && c->offset == 2 * line;
  }));
  Append(log_, torn.substr(100));
  ASSERT_TRUE(delivered(3));

  // Renamed away (rsyslog still writes into it until its HUP), then the
  // new file.
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", JsonLineBytes(3));
  Append(log_, JsonLineBytes(4));
  ASSERT_TRUE(delivered(5));

  // copytruncate, written again past the old size.
  std::ofstream(log_, std::ios::binary | std::ios::trunc)
      << JsonLineBytes(5) + JsonLineBytes(6) + JsonLineBytes(7);
  ASSERT_TRUE(delivered(8)) << testing::PrintToString(sink.Offsets());

  EXPECT_EQ(StopAndWait(run), kExitOk);
  // Each event's own log.offset, never the collector's file offsets.
  EXPECT_EQ(sink.Offsets(),
            (std::vector<std::uint64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007}));
  std::optional<Cursor> cursor = SavedCursor();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->identity, IdentityOf(log_));
  EXPECT_EQ(cursor->offset, 3 * line);
}

TEST_F(ExportRun, JsonJunkIsCountedSkippedAndSaidWithItsOffsetAndTheCursorResumesPastIt) {
  const std::string junk = "{\"@timestamp\":\"yesterday\"}\n";
  Append(log_, JsonLineBytes(0) + junk + JsonLineBytes(1));
  ScriptedSink first;
  testing::internal::CaptureStderr();
  ASSERT_EQ(Start(Settings(false), first).result.get(), kExitOk);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.Offsets(), (std::vector<std::uint64_t>{1000, 1001}));
  EXPECT_EQ(observer_.skipped, junk.size());
  EXPECT_NE(err.find("the line at offset " + std::to_string(JsonLineBytes(0).size()) + " (" +
                     std::to_string(junk.size()) + " bytes) is no event: @timestamp is not"),
            std::string::npos)
      << err;

  // Resumed at the cursor, where the next line is junk that does not
  // begin as JSON: the file's head still says JSON lines.
  Append(log_, "garbage\n" + JsonLineBytes(2));
  ScriptedSink second;
  TestStop not_stopped;
  ExportSettings next = Settings(false);
  next.stop = &not_stopped;
  ASSERT_EQ(Start(next, second).result.get(), kExitOk);
  EXPECT_EQ(second.Offsets(), (std::vector<std::uint64_t>{1002}));
}

TEST_F(ExportRun, TheObserverSeesReadsDeliveriesFailuresPendingBytesAndJunk) {
  const std::string junk = "not a record";
  Append(log_, RecordBytes(0) + junk + RecordBytes(1) + RecordBytes(2));
  ScriptedSink sink({{0, false}});
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(true), sink);
  bool arrived = WaitFor([&] { return sink.Offsets().size() == 3; });
  int status = StopAndWait(run);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(status, kExitOk);
  EXPECT_EQ(observer_.read_as_expected, observer_.read);
  EXPECT_EQ(observer_.read, 3);
  EXPECT_EQ(observer_.delivered, 3u);
  EXPECT_EQ(observer_.failed, 1);
  EXPECT_EQ(observer_.skipped, junk.size());
  EXPECT_GT(observer_.pending_reports, 1);
  EXPECT_EQ(observer_.pending, 0u);
}

TEST_F(ExportRun, AStopWhileFinishingTheCursorsRotatedFileKeepsTheCursorThere) {
  for (int i = 0; i < 3; ++i) Append(log_, RecordBytes(i));
  {
    ScriptedSink sink;
    ASSERT_EQ(Start(Settings(false), sink).result.get(), kExitOk);
  }
  // Rotated while stopped: two more records in the old file, one in the new.
  Append(log_, RecordBytes(3) + RecordBytes(4));
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_, RecordBytes(5));
  const platform::FileIdentity old_file = IdentityOf(log_ + ".1");

  ScriptedSink slow({{1, true}});
  testing::internal::CaptureStderr();
  RunningExport run = Start(Settings(true), slow);
  ASSERT_TRUE(WaitFor([&] {
    std::optional<Cursor> c = SavedCursor();
    return c && c->offset == 4 * kRecord;
  }));
  EXPECT_EQ(StopAndWait(run), kExitOk);
  testing::internal::GetCapturedStderr();
  std::optional<Cursor> cursor = SavedCursor();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->identity, old_file);
  EXPECT_EQ(cursor->offset, 4 * kRecord);

  // The next run finishes the old file, then reads the new one.
  ScriptedSink rest;
  TestStop not_stopped;
  ExportSettings next = Settings(false);
  next.stop = &not_stopped;
  testing::internal::CaptureStderr();
  int status = Start(next, rest).result.get();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitOk);
  EXPECT_EQ(rest.Offsets(), (std::vector<std::uint64_t>{4 * kRecord, 0}));
}

}  // namespace
}  // namespace varnholt::exporter
