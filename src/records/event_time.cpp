#include "records/event_time.h"

#include <cstdlib>

#include "platform/local_time.h"

namespace varnholt::records {

namespace {

void PutDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::uint64_t KeyOf(const platform::LocalTimestamp& t) {
  return (static_cast<std::uint64_t>(t.year) << 40) | (static_cast<std::uint64_t>(t.month) << 32) |
         (static_cast<std::uint64_t>(t.day) << 24) | (static_cast<std::uint64_t>(t.hour) << 16) |
         (static_cast<std::uint64_t>(t.minute) << 8) | t.second;
}

}  // namespace

std::int64_t SecondsAsIfUtc(const platform::LocalTimestamp& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

EventTime MakeEventTime(const platform::LocalTimestamp& local, std::int64_t epoch_seconds) {
  EventTime time;
  time.epoch_ms = epoch_seconds * 1000;
  // The offset is what the local reading is ahead of UTC; RFC 3339 counts
  // it in minutes.
  std::int64_t offset = SecondsAsIfUtc(local) - epoch_seconds;
  char* p = time.text.data();
  PutDigits(p, local.year, 4);
  p[4] = '-';
  PutDigits(p + 5, local.month, 2);
  p[7] = '-';
  PutDigits(p + 8, local.day, 2);
  p[10] = 'T';
  PutDigits(p + 11, local.hour, 2);
  p[13] = ':';
  PutDigits(p + 14, local.minute, 2);
  p[16] = ':';
  PutDigits(p + 17, local.second, 2);
  p[19] = offset < 0 ? '-' : '+';
  std::int64_t minutes = std::llabs(offset) / 60;
  PutDigits(p + 20, static_cast<unsigned>(minutes / 60 % 100), 2);
  p[22] = ':';
  PutDigits(p + 23, static_cast<unsigned>(minutes % 60), 2);
  return time;
}

platform::Result<EventTime> TimeConverter::Convert(const platform::LocalTimestamp& local) {
  std::uint64_t key = KeyOf(local);
  Entry& entry = cache_[static_cast<std::size_t>((key ^ (key >> 8) ^ (key >> 24)) % cache_.size())];
  if (entry.key != key) {
    platform::Result<std::int64_t> epoch = platform::LocalTimeToEpochSeconds(local);
    if (!epoch) return epoch.failure();
    entry.key = key;
    entry.epoch_seconds = *epoch;
  }
  return MakeEventTime(local, entry.epoch_seconds);
}

}  // namespace varnholt::records
