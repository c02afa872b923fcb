// Mutex is the host runtime's recursive mutex; Lock holds one for a scope.
// Ownership: a Lock refers to, never owns, its Mutex, which must outlive it.
// Threads: a Lock is used by the thread that made it.
#ifndef MORVEL_LOCK_H
#define MORVEL_LOCK_H

#include "tarvic/tarvicMutex.h"

namespace tarvic {
namespace morvel {

typedef ::tarvicMutex Mutex;
// Not recursive, one word: for leaf locks of small objects.
typedef ::tarvicPlainMutex PlainMutex;

class Lock {
 public:
  // Locks the mutex; the thread that already holds it may lock it again.
  explicit Lock(Mutex& mutex) : mutex_(mutex), locked_(true) { mutex_.lock(); }
  ~Lock() {
    if (locked_)
      mutex_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Releases early; the destructor then does nothing. A second call does nothing.
  void unlock() {
    if (locked_) {
      locked_ = false;
      mutex_.unlock();
    }
  }
  // Takes the mutex again after unlock(); does nothing while held.
  void lock() {
    if (!locked_) {
      mutex_.lock();
      locked_ = true;
    }
  }
  bool ownsLock() const { return locked_; }

 private:
  Mutex& mutex_;
  bool locked_;
};

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_LOCK_H
