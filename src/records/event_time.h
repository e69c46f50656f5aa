// A record's local time as an instant: RFC 3339 text with the UTC offset in
// force at that moment, and milliseconds since the epoch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/result.h"
#include "records/civil_date.h"

namespace varnholt::records {

struct EventTime {
  std::array<char, 25> text{};  // 2026-12-21T02:16:39+08:00
  std::int64_t epoch_ms = 0;
  std::string_view Text() const { return {text.data(), text.size()}; }
};

// Seconds from 1970-01-01T00:00:00 to that date and time, read as UTC.
std::int64_t SecondsAsIfUtc(const platform::LocalTimestamp& t);

// The local time that is the instant epoch_seconds, with the offset that
// the two imply.
EventTime MakeEventTime(const platform::LocalTimestamp& local, std::int64_t epoch_seconds);

// Converts local times by the system's time-zone rules; remembers recent
// answers, since records come many to the second.
class TimeConverter {
 public:
  // A failure, with the system's reason, when it cannot place that local
  // time.
  platform::Result<EventTime> Convert(const platform::LocalTimestamp& local);

 private:
  struct Entry {
    std::uint64_t key = 0;  // 0: empty
    std::int64_t epoch_seconds = 0;
  };
  std::array<Entry, 256> cache_{};
};

}  // namespace varnholt::records
