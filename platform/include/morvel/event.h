// Event is a one-shot signal between threads: signal() sets it, a wait clears it.
// Ownership: a plain member of whoever hands it over; it cannot be copied.
// Threads: any thread may signal or wait. A signal given while nobody waits is kept
// until the next wait or tryWait; several signals before a wait count as one.
// It is one 32-bit word (0 empty, 1 set, 2 empty with perhaps a sleeper), not a mutex and a
// condition variable of 88 bytes: every blocking client object carries one.
#ifndef MORVEL_EVENT_H
#define MORVEL_EVENT_H

#include <atomic>
#include <memory>

namespace tarvic {
namespace morvel {

class Event {
 public:
  typedef std::shared_ptr<Event> shared_pointer;

  // full = true makes the event start signalled.
  explicit Event(bool full = false) : state_(full ? 1 : 0) {}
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
  std::atomic<int> state_;
};

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_EVENT_H
