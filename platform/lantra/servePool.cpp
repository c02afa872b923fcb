// The serving pool: its threads take turns at reading the network and serve in place.
#include "servePool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "netConfig.h"

namespace tarvic {
namespace lantra {

namespace {

// Threads woken and not yet up, at most; each wakes the next (more measured slower).
const std::size_t kWaking = 1;

// This thread's part, for postToPool: inside a read handler that may leave its request here,
// reading for the pool, and the work it took to run once its handler has returned.
thread_local bool inPlaceScope = false;
thread_local bool reading = false;
thread_local bool deferred = false;
thread_local std::function<void()> deferredWork;

class ServePool {
 public:
  ServePool() : limit_(netConfig().serverThreads) {}

  void post(std::function<void()> work) {
    // Started by the first request served: a process that only calls others keeps the
    // network's loop thread alone.
    std::call_once(startOnce_, [this] {
      for (std::size_t i = 0; i < limit_; ++i)
        std::thread([this] {
          pthread_setname_np(pthread_self(), "lantraServe");
          run(false);
        }).detach();
    });
    if (inPlaceScope && reading && !deferred) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (serving_ < limit_) {
        // Counted now, so that the threads that read keep one of their number out of services.
        ++serving_;
        deferredWork = std::move(work);
        deferred = true;
        return;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
    unlockAndWake(lock);
  }

  void readWith(std::function<bool()> readOnce) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      readOnce_ = std::move(readOnce);
      open_ = true;
    }
    cond_.notify_all();
    run(true);
  }

 private:
  // One thread of the pool, or the network's loop thread (networkThread), which returns once
  // the network has stopped.
  void run(bool networkThread) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (open_ && !readerBusy_) {
        readerBusy_ = true;
        unlockAndWake(lock);
        // readOnce_ is set before open_ and never changed after: safe to call unlocked.
        bool more = true;
        reading = true;
        while (more && !deferred)
          more = readOnce_();
        reading = false;
        std::function<void()> work;
        if (deferred) {
          work = std::move(deferredWork);
          deferredWork = nullptr;
          deferred = false;
        }
        lock.lock();
        readerBusy_ = false;
        if (!more) {
          // The network has stopped: its loop thread may return.
          open_ = false;
          cond_.notify_all();
        }
        if (work) {
          // Another thread reads while this one serves: the hand-over is off the road of the
          // request that was read.
          unlockAndWake(lock);
          work();
          work = nullptr;
          lock.lock();
          --serving_;
        }
        continue;
      }
      if (!queue_.empty() && serving_ < limit_) {
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        ++serving_;
        unlockAndWake(lock);
        work();
        work = nullptr;  // released outside the lock
        lock.lock();
        --serving_;
        continue;
      }
      if (networkThread && !open_)
        return;
      ++sleeping_;
      cond_.wait(lock);
      --sleeping_;
      if (waking_ > 0)
        --waking_;
    }
  }

  // Releases lock (which holds mutex_), then wakes a sleeping thread if something is left to
  // take (the reading turn when it is free, queued work a thread may start) and no thread
  // woken for it is up yet. Each thread woken, taking its part, wakes the next while something
  // is left: a reader that read a burst of requests does not pay a wake-up for each (on some
  // machines one costs as much as a loopback round trip).
  void unlockAndWake(std::unique_lock<std::mutex>& lock) {
    const bool turnFree = open_ && !readerBusy_;
    const bool workFree = !queue_.empty() && serving_ < limit_;
    const bool wake = (turnFree || workFree) && waking_ < kWaking && sleeping_ > waking_;
    if (wake)
      ++waking_;
    lock.unlock();
    if (wake)
      cond_.notify_one();
  }

  const std::size_t limit_;  // threads inside services at most, and the pool's own
  std::once_flag startOnce_;
  std::function<bool()> readOnce_;

  std::mutex mutex_;
  std::condition_variable cond_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> queue_;
  std::size_t serving_ = 0;   // threads inside work, or about to be (a claimed one)
  bool open_ = false;         // the network reads with the pool
  bool readerBusy_ = false;   // a thread reads now
  std::size_t sleeping_ = 0;  // threads waiting on cond_
  std::size_t waking_ = 0;    // of those, woken and not yet up
};

ServePool& pool() {
  static ServePool* pool = new ServePool;
  return *pool;
}

}  // namespace

void postToPool(std::function<void()> work) {
  pool().post(std::move(work));
}

ServeInPlaceScope::ServeInPlaceScope() : saved_(inPlaceScope) {
  inPlaceScope = true;
}

ServeInPlaceScope::~ServeInPlaceScope() {
  inPlaceScope = saved_;
}

void readWithPool(std::function<bool()> readOnce) {
  pool().readWith(std::move(readOnce));
}

}  // namespace lantra
}  // namespace tarvic
