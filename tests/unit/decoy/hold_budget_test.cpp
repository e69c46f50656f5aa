/*
 * Checks how a limit on open descriptors is split between a reserve and connections that may be
 * held. Each row gives the limit, the count open at start and the listeners, and the test compares
 * all three fields of the plan.
 */
#include "decoy/hold_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace varnholt::decoy {
namespace {

TEST(HoldBudget, LeavesEachListenerRoomToServeAndRecord) {
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::uint64_t open_at_start;
    std::size_t listeners;
    std::size_t holds;
    std::uint64_t reserve;
    bool reserve_kept;
  };
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  // For 79 listeners the reserve is 5 + 3 * 79 + 4 = 246, which leaves 1024 - 246 = 778 holds. A
  // limit of 11 against a reserve of 12 must give 0 holds, not an unsigned wrap-around, and the
  // reserve is still reported in full.
  const Case cases[] = {
      // 5 open at start (standard streams, the stop pipe), 3 per listener, 4 spare.
      {"the black-box figure", 24, 5, 1, 12, 12, true},
      {"two listeners", 24, 5, 2, 9, 15, true},
      {"a usual soft limit, 79 ports", 1024, 5, 79, 778, 246, true},
      {"capped however many are free", 1 << 20, 5, 79, kMaxHeldConnections, 246, true},
      {"no limit at all", kNoLimit, 5, 1, kMaxHeldConnections, 12, true},
      {"just the reserve", 12, 5, 1, 0, 12, true},
      {"below the reserve", 11, 5, 1, 0, 12, false},
      {"a limit of nothing", 0, 3, 1, 0, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HoldBudget budget = PlanHoldBudget(c.limit, c.open_at_start, c.listeners);
    EXPECT_EQ(budget.holds, c.holds);
    EXPECT_EQ(budget.reserve, c.reserve);
    EXPECT_EQ(budget.reserve_kept, c.reserve_kept);
  }
}

}  // namespace
}  // namespace varnholt::decoy
