// Releases connections that the listener is done with but the visitor has
// not closed. The visitor sees no close from us until it closes itself or
// the hold runs out; whatever it sends meanwhile is read and dropped.
#pragma once

#include "platform/sockets.h"

namespace varnholt {

// At most this many connections are held in the whole process; past that
// the oldest is closed first.
inline constexpr int kMaxHeldConnections = 1000;

// Takes over connection and closes it when the visitor closes it or
// kReleaseAfterMs after this call, whichever comes first. Returns at once.
void HoldConnection(platform::Socket connection);

}  // namespace varnholt
