#include "platform/descriptors.h"

#include <windows.h>

namespace varnholt::platform {

namespace {

// Windows sets no small per-process limit on sockets and files: a process
// may hold millions of handles, and sockets are bounded by memory alone.
// A fixed figure well above what the decoy ever needs (its held connections
// are capped anyway, and config.ini names at most 79 ports) keeps the
// accounting the same as on POSIX without pretending to a limit.
constexpr std::uint64_t kHandleFigure = 1u << 14;

}  // namespace

DescriptorUse QueryDescriptorUse() {
  DescriptorUse use;
  use.limit = kHandleFigure;
  // Every kind of handle counts here, not only files and sockets: more than
  // the figure needs, never less.
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) use.open = handles;
  return use;
}

}  // namespace varnholt::platform
