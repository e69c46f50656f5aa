/*
 * Checks that a repeated message reaches stderr once and is then held back until its text changes,
 * a minute passes or Clear is called.
 */
#include "export/follow/notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace varnholt::exporter {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedNotice, SaysATextOnceUntilItChangesOrAMinutePasses) {
  using Clock = RepeatedNotice::Clock;
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* text;
    std::chrono::seconds at;
    bool said;
  };
  const Case cases[] = {
      {"a", 0s, true},  {"a", 1s, false}, {"a", 59s, false}, {"a", 60s, true},
      {"b", 61s, true}, {"a", 62s, true}, {"a", 63s, false},
  };
  // One notice serves all the rows, so their order matters: "a" is said at 60 s because it was
  // last printed at 0 s.
  RepeatedNotice notice;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    notice.Say(c.text, t0 + c.at);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!err.empty(), c.said) << c.text << " at " << c.at.count() << " s";
  }
  notice.Clear();
  testing::internal::CaptureStderr();
  notice.Say("a", t0 + 64s);
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

}  // namespace
}  // namespace varnholt::exporter
