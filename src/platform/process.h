// The process as a whole: start-up, hiding and ending.
#pragma once

namespace varnholt::platform {

// Sets up what the platform needs before anything else runs: the stop
// requests, the console's modes and, on POSIX, the descriptor limit.
void InitializePlatform();

// Hides the console. On POSIX the process detaches into the background:
// the started process exits 0 here and a background copy returns from this
// call. Must be called before any thread exists.
void HideConsole();

// Ends the process at once with code, after flushing the standard streams,
// without running static destructors: listener threads may still be busy.
[[noreturn]] void EndProcess(int code);

}  // namespace varnholt::platform
