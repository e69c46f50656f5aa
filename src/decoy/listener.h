// One listener thread per configured port.
#pragma once

#include "config/config_file.h"

namespace varnholt::decoy {

inline constexpr int kListenBacklog = 200;

// Budgets the held connections for this many listeners (saying so once on
// standard error when the descriptor limit is too low for them), then starts
// one detached thread running ListenerMain for each entry, in order, and
// returns without waiting for any of them to bind.
void StartListeners(const config::PortList& ports);

// Binds the low 16 bits of port on every local IPv4 address and serves its
// visitors one after another. Returns 0 when it ends: after a failed set-up
// (port taken, no permission), which it names with the system's reason in
// one line on standard error ("varnholt: port 23: cannot listen: Permission
// denied"), or after a Message.ini that cannot be opened.
int ListenerMain(int port);

}  // namespace varnholt::decoy
