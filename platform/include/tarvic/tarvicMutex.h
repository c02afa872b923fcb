// tarvicMutex is the host runtime's mutex: recursive, so that the thread that holds it may
// lock it again (providers call back into themselves while they hold their own lock).
// It is 16 bytes, not the 40 of a pthread mutex, since every channel and request object
// carries one or two: a plain mutex (below), the holding thread and the depth of its locking.
// Ownership: a plain member of whoever it guards; it cannot be copied or moved.
// Threads: any thread may lock and unlock; unlock only from the thread that holds it.
#ifndef TARVIC_TARVICMUTEX_H
#define TARVIC_TARVICMUTEX_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tarvic/tarvicFutex.h"

// A plain (not recursive) mutex of one word, for the leaf locks of objects that exist by
// the thousand: 4 bytes, where a pthread mutex takes 40. Usable with std::lock_guard.
class tarvicPlainMutex {
 public:
  tarvicPlainMutex() = default;
  tarvicPlainMutex(const tarvicPlainMutex&) = delete;
  tarvicPlainMutex& operator=(const tarvicPlainMutex&) = delete;

  void lock() {
    int seen = 0;
    if (word_.compare_exchange_strong(seen, 1, std::memory_order_acquire))
      return;
    if (seen != 2)
      seen = word_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
      tarvic::futex::wait(word_, 2);
      seen = word_.exchange(2, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    int seen = 0;
    return word_.compare_exchange_strong(seen, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2)
      tarvic::futex::wakeOne(word_);
  }

 private:
  std::atomic<int> word_{0};  // 0 free, 1 held, 2 held and perhaps with sleepers
};

class tarvicMutex {
 public:
  tarvicMutex() = default;
  tarvicMutex(const tarvicMutex&) = delete;
  tarvicMutex& operator=(const tarvicMutex&) = delete;

  void lock() {
    const std::uintptr_t self = currentThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    word_.lock();
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  // Returns true when the lock was taken (also when this thread already held it).
  bool tryLock() {
    const std::uintptr_t self = currentThread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (!word_.try_lock())
      return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ > 0)
      return;
    owner_.store(0, std::memory_order_relaxed);
    word_.unlock();
  }

 private:
  // pthread_self is the same in every library of the process, unlike a thread-local's address.
  static std::uintptr_t currentThread() { return static_cast<std::uintptr_t>(pthread_self()); }

  tarvicPlainMutex word_;
  int depth_ = 0;  // touched by the holder only
  std::atomic<std::uintptr_t> owner_{0};
};

#endif  // TARVIC_TARVICMUTEX_H
