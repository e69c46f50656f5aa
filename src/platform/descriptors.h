// The process's open files and sockets, counted against its limit.
#pragma once

#include <cstdint>

namespace varnholt::platform {

struct DescriptorUse {
  std::uint64_t limit = 0;  // at most this many may be open at once
  std::uint64_t open = 0;   // open now
};

// The limit in force (InitializePlatform first raises it where the system
// allows) and how many are open now. No limit reports the largest figure.
DescriptorUse QueryDescriptorUse();

}  // namespace varnholt::platform
