// Detached worker threads, and the lock for sections they all enter.
#pragma once

#include <functional>

namespace varnholt::platform {

// Starts body on a new detached thread with a modest stack, so that
// thousands of them stay cheap. The thread never receives the process's stop
// signals; those go to the main thread. False when no thread could be made.
bool StartThread(std::function<void()> body);

// A lock for a short section that many threads enter, such as writing one
// record: a thread that finds it taken spins for a moment, as the holder
// is about to let go, before it sleeps, which spares most sleeps and
// wake-ups under load. Not recursive, not fair. Usable with
// std::lock_guard and std::unique_lock.
class BriefLock {
 public:
  BriefLock();
  ~BriefLock();
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

  void lock();
  void unlock();

 private:
  // The backend's own lock.
  alignas(16) unsigned char native_[64];
};

}  // namespace varnholt::platform
