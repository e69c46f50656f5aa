// The report's time buckets: which one a period's length picks, and a
// decade's label and start.
#include "report/report_data.h"

#include <gtest/gtest.h>

#include "visits.h"

namespace varnholt::report {
namespace {

TEST(ReportBucket, FollowsThePeriodsLength) {
  const struct {
    LocalSeconds span;
    Bucket bucket;
  } cases[] = {
      {0, Bucket::kMinute},
      {6 * kHour, Bucket::kMinute},
      {6 * kHour + 1, Bucket::kHour},
      {14 * kDay, Bucket::kHour},
      {14 * kDay + 1, Bucket::kDay},
      {1096 * kDay, Bucket::kDay},
      {1096 * kDay + 1, Bucket::kMonth},
      {36525 * kDay, Bucket::kMonth},
      {36525 * kDay + 1, Bucket::kYear},
      {365250 * kDay, Bucket::kYear},
      {365250 * kDay + 1, Bucket::kDecade},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseBucket(c.span), c.bucket) << c.span;
  // A decade from its year ending in 0 to the one ending in 9.
  const LocalSeconds t = DaysFromCivil(9999, 12, 31) * kDay;
  EXPECT_EQ(
      BucketLabel(Bucket::kDecade, BucketStart(Bucket::kDecade, BucketOf(Bucket::kDecade, t))),
      "9990s");
  EXPECT_EQ(BucketStart(Bucket::kDecade, BucketOf(Bucket::kDecade, t)),
            DaysFromCivil(9990, 1, 1) * kDay);
}

}  // namespace
}  // namespace varnholt::report
