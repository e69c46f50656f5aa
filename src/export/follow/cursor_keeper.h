// Keeps the --state cursor: where the delivered events end, whether that is
// saved yet, and when the next save is due. A save pushes the sink's output
// to stable storage first, so that the cursor never passes an event that a
// crash could still lose. Saves come at most four times a second (or after
// every 4 MiB of the file), and at the end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "export/follow/cursor.h"
#include "export/follow/notices.h"
#include "export/sinks/sink.h"

namespace varnholt::exporter {

class CursorKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSaveEvery = std::chrono::milliseconds(250);
  static constexpr std::uint64_t kSaveAfterBytes = 4 * 1024 * 1024;

  // state_path empty: nothing is kept, and every call succeeds. loaded: the
  // cursor that the state file held, if any.
  CursorKeeper(std::string state_path, std::string log_path, Sink& sink,
               std::optional<Cursor> loaded);

  // The delivered events end at cursor now. urgent: the next save is due at
  // once (reading starts over in another file or at 0).
  void Place(const Cursor& cursor, bool urgent = false);

  // Saves when the cursor moved and a save is due; force: whenever it moved.
  // False when a save was due and failed (said on standard error, once
  // until the reason changes or a minute passes); a failed save is tried
  // again at the next due time, not at once.
  bool Save(bool force = false);

  // How long until a save is due; nullopt when none is pending.
  std::optional<Clock::duration> UntilDue(Clock::time_point now = Clock::now()) const;

 private:
  bool Write();

  std::string state_path_;
  std::string log_path_;
  Sink& sink_;
  std::optional<Cursor> saved_;
  Cursor current_;
  bool dirty_ = false;
  Clock::time_point last_try_{};
  bool failing_ = false;  // the last save failed
  RepeatedNotice trouble_;
};

}  // namespace varnholt::exporter
