// The threads that serve requests from the network, and read the network for them.
//
// The pool has LANTRA_SERVER_THREADS threads ("lantraServe"), started by the first request it
// is given. Once the network joins it with its loop thread (readWithPool), those and the loop
// thread take turns at reading: one of them at a time runs the network's handlers (so the
// network's I/O state stays one thread's at a time), the others run services or wait. A request
// read by a handler inside a ServeInPlaceScope, for a request object that no thread is serving,
// runs on the thread that read it, once its handler has returned (and so has re-armed its
// connection's read) and another thread has been given the reading: no hand-off between reading a
// request and running its service. At most LANTRA_SERVER_THREADS threads are inside services at
// once, so that one is always left to read, whatever the services do; work beyond that waits in the
// pool's queue for the next thread to come out of a service. One sleeping thread at a time is
// woken for what is left to take (the reading turn, queued work); each one woken wakes the next
// while something is left. Without the network (or while it reads on its own thread, as with
// TLS) the pool's threads only run the queued work. Ownership: one pool per process, allocated
// on first use and never freed; its threads are never joined, so that a service stuck in a
// request can neither hang nor crash the exit. Threads: every function from any thread; the
// pool's mutex is a leaf (no work runs, nothing is released while it is held).
#ifndef LANTRA_SERVEPOOL_H
#define LANTRA_SERVEPOOL_H

#include <functional>

namespace tarvic {
namespace lantra {

// Runs work on the pool: on this thread, once the read handler that posts it has returned,
// when that may be (see ServeInPlaceScope), else on the next free thread of the pool.
void postToPool(std::function<void()> work);

// Marks, while it lives, a network read handler that hands a client's request to its
// request object: the first work posted to the pool inside it may run in place.
class ServeInPlaceScope {
 public:
  ServeInPlaceScope();
  ~ServeInPlaceScope();
  ServeInPlaceScope(const ServeInPlaceScope&) = delete;
  ServeInPlaceScope& operator=(const ServeInPlaceScope&) = delete;

 private:
  const bool saved_;
};

// The network's loop thread joins the pool: from now on the pool's threads and this one take
// turns calling readOnce, which runs at most one of the network's handlers and returns false
// once the network has stopped for good. Returns then, on this thread; the pool's threads go
// back to running queued work only. Called once.
void readWithPool(std::function<bool()> readOnce);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_SERVEPOOL_H
