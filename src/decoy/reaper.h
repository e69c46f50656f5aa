// Releases connections that the listener is done with but the visitor has
// not closed. The visitor sees no close from us until it closes itself or
// the hold runs out; whatever it sends meanwhile is read and dropped.
#pragma once

#include <cstddef>

#include "decoy/hold_budget.h"
#include "platform/sockets.h"

namespace varnholt::decoy {

// Sets how many connections may be held at once; past that the oldest is
// released first. kMaxHeldConnections until called.
void SetHoldBudget(std::size_t holds);

// Takes over connection and closes it when the visitor closes it or
// kReleaseAfterMs after this call, whichever comes first; closes it at once
// when the budget is 0. Returns at once.
void HoldConnection(platform::Socket connection);

}  // namespace varnholt::decoy
