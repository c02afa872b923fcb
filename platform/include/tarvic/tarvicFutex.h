// Waiting on a 32-bit word, for the runtime's compact locks and events (Linux futex): a
// waiter sleeps only while the word still holds the value it saw, so a wake-up given between
// its look and its sleep is not lost. Spurious wake-ups happen: callers look again.
// Ownership: the word belongs to the caller's object; these functions keep nothing.
// Threads: any thread. Waking touches only the address, not the memory, so an object may be
// freed by a woken thread while its waker is still returning.
#ifndef TARVIC_TARVICFUTEX_H
#define TARVIC_TARVICFUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace tarvic {
namespace futex {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");

// Sleeps while word holds expected, at most for timeout (null: without limit).
inline void wait(std::atomic<int>& word, int expected, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
          0);
}

inline void wakeOne(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void wakeAll(std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
          0);
}

}  // namespace futex
}  // namespace tarvic

#endif  // TARVIC_TARVICFUTEX_H
