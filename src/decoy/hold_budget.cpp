#include "decoy/hold_budget.h"

#include <algorithm>

namespace varnholt::decoy {

HoldBudget PlanHoldBudget(std::uint64_t descriptor_limit, std::uint64_t open_at_start,
                          std::size_t listeners) {
  HoldBudget budget;
  budget.reserve = open_at_start + kDescriptorsPerListener * listeners + kRuntimeDescriptors;
  budget.reserve_kept = descriptor_limit >= budget.reserve;
  // Guards the unsigned subtraction, which would wrap below zero. With limit 1024, 3 open and 2
  // listeners, the reserve is 3 + 6 + 4 = 13, and the 1011 left are capped at 1000.
  if (budget.reserve_kept) {
    budget.holds = static_cast<std::size_t>(
        std::min<std::uint64_t>(descriptor_limit - budget.reserve, kMaxHeldConnections));
  }
  return budget;
}

}  // namespace varnholt::decoy
