#include "export/follow/cursor_keeper.h"

#include <algorithm>

namespace varnholt::exporter {

namespace {

bool SameCursor(const Cursor& a, const Cursor& b) {
  return a.identity == b.identity && a.offset == b.offset && a.fingerprint == b.fingerprint &&
         a.fingerprint_length == b.fingerprint_length;
}

}  // namespace

CursorKeeper::CursorKeeper(std::string state_path, std::string log_path, Sink& sink,
                           std::optional<Cursor> loaded)
    : state_path_(std::move(state_path)),
      log_path_(std::move(log_path)),
      sink_(sink),
      saved_(loaded) {
  if (saved_) current_ = *saved_;
}

void CursorKeeper::Place(const Cursor& cursor, bool urgent) {
  current_ = cursor;
  dirty_ = !saved_ || !SameCursor(*saved_, cursor);
  if (urgent) last_try_ = Clock::time_point{};
}

bool CursorKeeper::Save(bool force) {
  if (state_path_.empty() || !dirty_) return true;
  Clock::time_point now = Clock::now();
  // Far from the saved cursor (another file, or 4 MiB on), a save is due at
  // once, unless the last one failed: that is tried again only at the next
  // due time.
  bool far =
      saved_ && (saved_->identity != current_.identity ||
                 current_.offset - std::min(current_.offset, saved_->offset) >= kSaveAfterBytes);
  if (!force && !(far && !failing_) && now - last_try_ < kSaveEvery) return true;
  last_try_ = now;
  failing_ = !Write();
  return !failing_;
}

bool CursorKeeper::Write() {
  // The events before the cursor must be on the disk before the cursor is.
  if (!sink_.Sync()) {
    trouble_.Say(sink_.Error() + "; the cursor stays where it was");
    return false;
  }
  platform::Status saved = SaveCursor(state_path_, current_, log_path_);
  if (!saved) {
    trouble_.Say("cannot save the cursor: " + saved.error());
    return false;
  }
  trouble_.Clear();
  saved_ = current_;
  dirty_ = false;
  return true;
}

std::optional<CursorKeeper::Clock::duration> CursorKeeper::UntilDue(Clock::time_point now) const {
  if (state_path_.empty() || !dirty_) return std::nullopt;
  return std::max(Clock::duration::zero(), last_try_ + kSaveEvery - now);
}

}  // namespace varnholt::exporter
