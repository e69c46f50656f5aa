// Waiting for a named file to change: written to, truncated, created,
// renamed or deleted. inotify on Linux (a watch on the file's directory, so
// that the name is watched whatever file it stands for); elsewhere, or where
// a watch cannot be set, a plain pause that the caller follows by a look.
#pragma once

#include <memory>

namespace varnholt::platform {

class FileWatch {
 public:
  // Watches the file of that name; never fails: without a watch, Wait just
  // pauses.
  explicit FileWatch(const char* name);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Returns when the file may have changed, when a stop signal came (see
  // stop_signals.h), or after at most limit_ms. True when a change was
  // seen or may have happened unseen (no watch); false when the time ran
  // out with a watch in place and no change.
  bool Wait(int limit_ms);

  // True when changes are reported as they happen; false when Wait only
  // pauses, and the caller should look every so often.
  bool Watching() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt::platform
