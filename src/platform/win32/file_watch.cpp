// Windows: the change notifications of a directory cannot tell appends to
// an open file reliably (the size is updated lazily), so the file is looked
// at after each pause instead.
#include "platform/file_watch.h"

#include "platform/stop_signals.h"

namespace varnholt::platform {

struct FileWatch::Impl {};

FileWatch::FileWatch(const char*) : impl_(std::make_unique<Impl>()) {}

FileWatch::~FileWatch() = default;

bool FileWatch::Watching() const { return false; }

bool FileWatch::Wait(int limit_ms) {
  PauseUnlessStopped(limit_ms);
  return true;
}

}  // namespace varnholt::platform
