// What the export says on standard error: one line each, prefixed with the
// program's name. A notice that would repeat with every look (a state file
// that cannot be written, a file that cannot be read) is said once, and
// again only when its text changes or a minute has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/voice.h"
#include "export/follow/export_observer.h"
#include "records/record_reader.h"

namespace varnholt::exporter {

class RepeatedNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatEvery = std::chrono::minutes(1);

  // Says text unless the same text was said less than a minute before now.
  void Say(const std::string& text, Clock::time_point now = Clock::now());

  // The trouble is over: the next notice is said whatever its text.
  void Clear() { last_.clear(); }

 private:
  std::string last_;
  Clock::time_point said_at_{};
};

// Stretches of LOG that form no record (log.log), or lines that are no
// event with the reason why (JSON lines): the first few are said one by
// one, the rest counted and summed up at the end.
class JunkReport {
 public:
  static constexpr int kShown = 10;

  JunkReport(std::string log_name, ExportObserver* observer)
      : log_name_(std::move(log_name)), observer_(observer) {}

  void Note(const records::JunkStretch& junk);
  // Says the total when some stretches were only counted.
  void SayTotal() const;

 private:
  std::string log_name_;
  ExportObserver* observer_;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
  bool lines_ = false;  // JSON lines
};

}  // namespace varnholt::exporter
