// Event is a one-shot signal between threads: signal() sets it, a wait clears it.
// Ownership: a plain member of whoever hands it over; it cannot be copied.
// Threads: any thread may signal or wait. A signal given while nobody waits is kept
// until the next wait or tryWait; several signals before a wait count as one.
#ifndef MORVEL_EVENT_H
#define MORVEL_EVENT_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarvic {
namespace morvel {

class Event {
 public:
  typedef std::shared_ptr<Event> shared_pointer;

  // full = true makes the event start signalled.
  explicit Event(bool full = false) : full_(full) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void signal();
  // Blocks until the event is set, then clears it. Returns false only on failure.
  bool wait();
  // Like wait(), but gives up after timeOut seconds and then returns false.
  // A time-out of 0 or less only looks: it returns whether the event was set, clearing it.
  bool wait(double timeOut);
  // Clears the event without blocking; returns whether it was set.
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  // Written under mutex_; read without it only by tryWait, which needs no lock to see that
  // there is nothing to clear.
  std::atomic<bool> full_;
};

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_EVENT_H
