// Thread is the data library's self-starting thread: constructing one starts a host thread
// that runs the given runnable; deleting it waits until run() has returned.
// Ownership: the creator owns the Thread and keeps the runnable alive until it is deleted.
// Threads: construct and delete from any thread except the new thread itself.
#ifndef MORVEL_THREAD_H
#define MORVEL_THREAD_H

#include <memory>
#include <string>

#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace morvel {

enum ThreadPriority {
  lowestPriority = 10,
  lowerPriority = 25,
  lowPriority = 35,
  middlePriority = 50,
  highPriority = 65,
  higherPriority = 75,
  highestPriority = 90
};

class Thread {
 public:
  // Takes the stack size for stackSizeClass from tarvicThreadGetStackSize and starts the
  // thread at once. Throws std::runtime_error when the thread cannot be created.
  Thread(const std::string& name, ThreadPriority priority, tarvicThreadRunable* runnable,
         tarvicThreadStackSizeClass stackSizeClass = tarvicThreadStackBig);
  // Waits for run() to return (exitWait), then destroys the host thread.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void exitWait() { thread_.exitWait(); }
  const std::string& getName() const { return thread_.getName(); }
  tarvicThread& getTarvicThread() { return thread_; }

 private:
  tarvicThread thread_;
};

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_THREAD_H
