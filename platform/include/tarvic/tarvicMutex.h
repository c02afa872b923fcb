// tarvicMutex is the host runtime's mutex: recursive, so that the thread that holds it may
// lock it again (providers call back into themselves while they hold their own lock).
// Ownership: a plain member of whoever it guards; it cannot be copied or moved.
// Threads: any thread may lock and unlock; unlock only from the thread that holds it.
#ifndef TARVIC_TARVICMUTEX_H
#define TARVIC_TARVICMUTEX_H

#include <mutex>

class tarvicMutex {
 public:
  tarvicMutex() = default;
  tarvicMutex(const tarvicMutex&) = delete;
  tarvicMutex& operator=(const tarvicMutex&) = delete;

  void lock() { mutex_.lock(); }
  // Returns true when the lock was taken (also when this thread already held it).
  bool tryLock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

#endif  // TARVIC_TARVICMUTEX_H
