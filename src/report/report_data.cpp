/*
 * Maps times to numbered timeline buckets and back. ChooseBucket picks the unit from the period's
 * length, BucketOf numbers the bucket that holds a time, BucketStart turns that number into the
 * bucket's first second, and BucketLabel words that second for display.
 */
#include "report/report_data.h"

#include <iterator>

namespace varnholt::report {

namespace {

// The longest span for each unit, in the order of the Bucket enumerators: ChooseBucket casts the
// index straight to a Bucket, so the two must change together.
constexpr LocalSeconds kLimits[] = {
    6 * 3600,                 // minutes
    14 * kSecondsPerDay,      // hours
    1096 * kSecondsPerDay,    // days
    36525 * kSecondsPerDay,   // months
    365250 * kSecondsPerDay,  // years
};

}  // namespace

const char* BucketName(Bucket b) {
  switch (b) {
    case Bucket::kMinute:
      return "minute";
    case Bucket::kHour:
      return "hour";
    case Bucket::kDay:
      return "day";
    case Bucket::kMonth:
      return "month";
    case Bucket::kYear:
      return "year";
    case Bucket::kDecade:
      return "decade";
  }
  return "day";
}

Bucket ChooseBucket(LocalSeconds span) {
  for (std::size_t i = 0; i < std::size(kLimits); ++i) {
    // The limit itself still belongs to the finer unit: 21600 seconds gives minutes, 21601 gives
    // hours.
    if (span <= kLimits[i]) return static_cast<Bucket>(i);
  }
  return Bucket::kDecade;
}

std::int64_t BucketOf(Bucket b, LocalSeconds t) {
  switch (b) {
    case Bucket::kMinute:
      return t / 60;
    case Bucket::kHour:
      return t / 3600;
    case Bucket::kDay:
      return t / kSecondsPerDay;
    case Bucket::kMonth: {
      CivilDate d = CivilFromDays(t / kSecondsPerDay);
      // Months are numbered without gaps across years: March 2024 is 2024 * 12 + 3 - 1 = 24290,
      // and BucketStart gets back 24290 / 12 = 2024 and 24290 % 12 + 1 = 3.
      return d.year * 12 + d.month - 1;
    }
    case Bucket::kYear:
      return CivilFromDays(t / kSecondsPerDay).year;
    case Bucket::kDecade:
      return CivilFromDays(t / kSecondsPerDay).year / 10;
  }
  return 0;
}

LocalSeconds BucketStart(Bucket b, std::int64_t bucket) {
  switch (b) {
    case Bucket::kMinute:
      return bucket * 60;
    case Bucket::kHour:
      return bucket * 3600;
    case Bucket::kDay:
      return bucket * kSecondsPerDay;
    case Bucket::kMonth:
      return DaysFromCivil(bucket / 12, static_cast<unsigned>(bucket % 12 + 1), 1) * kSecondsPerDay;
    case Bucket::kYear:
      return DaysFromCivil(bucket, 1, 1) * kSecondsPerDay;
    case Bucket::kDecade:
      return DaysFromCivil(bucket * 10, 1, 1) * kSecondsPerDay;
  }
  return 0;
}

// Expects the start of a bucket: the decade label only cuts the year out of it, so a time within
// 1987 would read "1987s", not "1980s".
std::string BucketLabel(Bucket b, LocalSeconds start) {
  switch (b) {
    case Bucket::kMinute:
    case Bucket::kHour:
      return FormatMinute(start);
    case Bucket::kDay:
      return FormatDate(start);
    case Bucket::kMonth:
      return FormatDate(start).substr(0, 7);
    case Bucket::kYear:
      return FormatDate(start).substr(0, 4);
    case Bucket::kDecade:
      return FormatDate(start).substr(0, 4) + "s";
  }
  return FormatDate(start);
}

}  // namespace varnholt::report
