// Detached worker threads.
#pragma once

#include <functional>

namespace varnholt::platform {

// Starts body on a new detached thread with a modest stack, so that
// thousands of them stay cheap. The thread never receives the process's stop
// signals; those go to the main thread. False when no thread could be made.
bool StartThread(std::function<void()> body);

}  // namespace varnholt::platform
