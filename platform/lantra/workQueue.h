// WorkQueue is the message loop of one context: any thread posts work, one thread runs it.
// Work is a function of the owner (the context that runs the loop), so that queued work never
// holds a pointer to the context itself; work that was never run is simply dropped.
// Ownership: shared by the context that runs it and by whoever posts to it (the hub's
// endpoint, the context's requesters); it may outlive the context.
// Threads: post, postAfter and stop from any thread; run from the owner's thread only.
// The queue's mutex is a leaf: no work runs and nothing is released while it is held.
#ifndef LANTRA_WORKQUEUE_H
#define LANTRA_WORKQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tarvic {
namespace lantra {

template <typename Owner>
class WorkQueue {
 public:
  typedef std::function<void(Owner&)> Work;
  typedef std::chrono::steady_clock Clock;

  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues work to run after the work already queued. Returns false, and drops the work,
  // once stop() has been called.
  bool post(Work work) { return add(Clock::time_point(), std::move(work)); }

  // Queues work to run once seconds have passed; false once stopped.
  bool postAfter(double seconds, Work work) {
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    return add(Clock::now() + delay, std::move(work));
  }

  // Makes a running run() return before its next piece of work, and any later run() return
  // at once. Work still queued is never run.
  void stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    cond_.notify_all();
  }

  bool isStopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopped_;
  }

  // Runs queued work on the calling thread. seconds <= 0 runs until stop(); otherwise it
  // also returns once that much time has passed. Returns true when it ended because of stop().
  bool run(Owner& owner, double seconds) {
    const bool timed = seconds > 0;
    const Clock::time_point end = timed
                                      ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(seconds))
                                      : Clock::time_point();
    for (;;) {
      Work work;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
          if (stopped_)
            return true;
          Clock::time_point now = Clock::now();
          if (!timers_.empty() && timers_.begin()->first <= now) {
            work = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            break;
          }
          if (!ready_.empty()) {
            work = std::move(ready_.front());
            ready_.pop_front();
            break;
          }
          if (timed && now >= end)
            return false;
          Clock::time_point wake = timed ? end : Clock::time_point::max();
          if (!timers_.empty() && timers_.begin()->first < wake)
            wake = timers_.begin()->first;
          if (wake == Clock::time_point::max()) {
            cond_.wait(guard);
          } else {
            cond_.wait_until(guard, wake);
          }
        }
      }
      work(owner);
    }
  }

  // Drops all queued work; the work is released on the calling thread, outside the lock.
  void clear() {
    std::deque<Work> ready;
    std::multimap<Clock::time_point, Work> timers;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ready.swap(ready_);
      timers.swap(timers_);
    }
  }

 private:
  bool add(Clock::time_point when, Work work) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!stopped_) {
        if (when == Clock::time_point()) {
          ready_.push_back(std::move(work));
        } else {
          timers_.emplace(when, std::move(work));
        }
        cond_.notify_all();
        return true;
      }
    }
    // work is released here, outside the lock.
    return false;
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  // Guarded by mutex_.
  std::deque<Work> ready_;
  std::multimap<Clock::time_point, Work> timers_;
  bool stopped_ = false;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_WORKQUEUE_H
