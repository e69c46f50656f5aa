// The pause between retries: doubling from 1 s, held at 30 s, and back to
// 1 s after a success.
#include "export/sinks/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnholt::exporter {
namespace {

TEST(Backoff, DoublesToItsBoundAndStartsOverOnReset) {
  Backoff b;
  std::vector<int> pauses;
  for (int i = 0; i < 7; ++i) {
    const int peeked = b.Peek();
    pauses.push_back(b.Next());
    EXPECT_EQ(pauses.back(), peeked);
  }
  EXPECT_EQ(pauses, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  b.Reset();
  EXPECT_EQ(b.Next(), 1);
}

}  // namespace
}  // namespace varnholt::exporter
