#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace varnholt::platform {

namespace {

// Open descriptors below limit, from a directory that lists them by
// number, less the listing's own; -1 when there is no such directory. The
// limit bounds descriptor numbers, so one at or above it (inherited from a
// parent with a higher limit) takes no room below it.
long CountListed(const char* path, std::uint64_t limit) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long long fd = std::strtoull(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd < limit) ++count;
  }
  ::closedir(dir);
  return std::max(0L, count - 1);
}

// Without such a listing: asks each descriptor number in turn, up to a
// bound that keeps this quick.
std::uint64_t CountProbed(std::uint64_t limit) {
  int last = static_cast<int>(std::min<std::uint64_t>(limit, 1u << 16));
  std::uint64_t count = 0;
  for (int fd = 0; fd < last; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

}  // namespace

DescriptorUse QueryDescriptorUse() {
  DescriptorUse use;
  rlimit limit{};
  use.limit = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                  ? std::numeric_limits<std::uint64_t>::max()
                  : static_cast<std::uint64_t>(limit.rlim_cur);
  long listed = CountListed("/proc/self/fd", use.limit);
  if (listed < 0) listed = CountListed("/dev/fd", use.limit);
  use.open = listed >= 0 ? static_cast<std::uint64_t>(listed) : CountProbed(use.limit);
  return use;
}

}  // namespace varnholt::platform
