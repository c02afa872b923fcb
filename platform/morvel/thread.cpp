/*
 * The wrapped thread starts as soon as the object is built, and the destructor blocks until the
 * given runnable's run() has ended.
 */
#include "morvel/thread.h"

namespace tarvic {
namespace morvel {

Thread::Thread(const std::string& name, ThreadPriority priority, tarvicThreadRunable* runnable,
               tarvicThreadStackSizeClass stackSizeClass)
    : thread_(*runnable, name, tarvicThreadGetStackSize(stackSizeClass),
              static_cast<unsigned int>(priority)) {
  thread_.start();
}

Thread::~Thread() {
  thread_.exitWait();
}

}  // namespace morvel
}  // namespace tarvic
