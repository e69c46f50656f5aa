/*
 * Keeps standard error short: one class drops a notice repeated too soon, the other says early
 * junk stretches singly and sums them all for a closing total.
 */
#include "export/follow/notices.h"

namespace varnholt::exporter {

void RepeatedNotice::Say(const std::string& text, Clock::time_point now) {
  // A dropped repeat leaves said_at_ alone, so lasting trouble is said again once a minute has
  // passed; two alternating texts are both said every time.
  if (text == last_ && now - said_at_ < kRepeatEvery) return;
  last_ = text;
  said_at_ = now;
  cli::kExportVoice.Say(text);
}

void JunkReport::Note(const records::JunkStretch& junk) {
  ++count_;
  bytes_ += junk.length;
  if (!junk.why.empty()) lines_ = true;
  if (observer_ != nullptr) observer_->SkippedBytes(junk.length);
  // count_ already includes this stretch: the tenth carries the hint, the eleventh is silent.
  if (count_ <= kShown) {
    const std::string more = count_ == kShown ? " (further stretches are only counted)" : "";
    if (junk.why.empty()) {
      cli::kExportVoice.Say(log_name_ + ": " + std::to_string(junk.length) + " bytes at offset " +
                            std::to_string(junk.offset) + " form no record; skipped" + more);
    } else {
      cli::kExportVoice.Say(log_name_ + ": the line at offset " + std::to_string(junk.offset) +
                            " (" + std::to_string(junk.length) +
                            " bytes) is no event: " + std::string(junk.why) + "; skipped" + more);
    }
  }
}

void JunkReport::SayTotal() const {
  // At exactly ten, each stretch was already said, so no total follows.
  if (count_ > kShown) {
    cli::kExportVoice.Say(log_name_ + ": " + std::to_string(count_) + " stretches (" +
                          std::to_string(bytes_) +
                          (lines_ ? " bytes) that are no event were skipped in all"
                                  : " bytes) that form no record were skipped in all"));
  }
}

}  // namespace varnholt::exporter
