// The host runtime's threads, one-time initialisation, sleeping and exit hooks.
// A tarvicThread runs one tarvicThreadRunable on a new OS thread. Ownership: the creator
// owns the tarvicThread and must keep the runnable alive until exitWait() has returned.
// Threads: start() once, from any thread; exitWait() from any thread but the new one.
#ifndef TARVIC_TARVICTHREAD_H
#define TARVIC_TARVICTHREAD_H

#include <cstddef>
#include <string>
#include <vector>

// Stack-size classes. The sizes they stand for are given by tarvicThreadGetStackSize.
enum tarvicThreadStackSizeClass {
  tarvicThreadStackSmall = 0,
  tarvicThreadStackMedium = 1,
  tarvicThreadStackBig = 2
};

// Returns the stack size in bytes for a class; an unknown class gets the big size.
std::size_t tarvicThreadGetStackSize(tarvicThreadStackSizeClass stackSizeClass);

// The body of a thread.
class tarvicThreadRunable {
 public:
  virtual ~tarvicThreadRunable();
  virtual void run() = 0;
  // Writes a one-line description to standard output; level is accepted for compatibility.
  virtual void show(unsigned int level) const;
};

class tarvicThread {
 public:
  // Priorities run from 0 (lowest) to 99 (highest). They are recorded and reported, but an
  // unprivileged process cannot raise OS priorities, so all threads are scheduled alike.
  tarvicThread(tarvicThreadRunable& runnable, const std::string& name, std::size_t stackSize,
               unsigned int priority);
  // REQUIRES: exitWait() has returned, or start() was never called.
  ~tarvicThread();
  tarvicThread(const tarvicThread&) = delete;
  tarvicThread& operator=(const tarvicThread&) = delete;

  // Starts the OS thread, which calls runnable.run(). A second call does nothing.
  // Throws std::runtime_error when the OS refuses to create the thread.
  void start();
  // Blocks until run() has returned; returns at once if the thread was never started.
  // Calling it from the thread itself does not wait (it would wait for ever).
  void exitWait();

  const std::string& getName() const { return name_; }
  unsigned int getPriority() const { return priority_; }
  std::size_t getStackSize() const { return stackSize_; }
  bool isCurrentThread() const;

 private:
  struct Impl;
  static void* threadMain(void* self);
  tarvicThreadRunable& runnable_;
  std::string name_;
  std::size_t stackSize_;
  unsigned int priority_;
  Impl* impl_;
};

// Names of the threads created through tarvicThread that are running now, in start order.
// The OS shows at most the first 15 characters of a name; these are the full names.
std::vector<std::string> tarvicThreadRunningNames();
// How many tarvicThreads with this name have been started since the process began.
unsigned int tarvicThreadStartCount(const std::string& name);

// Sleeps the calling thread; negative or NaN values do not sleep.
void tarvicThreadSleep(double seconds);

// A once-flag: one that starts as zero has not run yet.
typedef int tarvicThreadOnceId;
#define TARVIC_THREAD_ONCE_INIT 0

// On return, func(arg) has run exactly once for this flag in the process. Concurrent
// callers wait for the first one to finish. func must not call tarvicThreadOnce on the
// same flag. If func throws, the flag is left unrun and the exception propagates.
void tarvicThreadOnce(tarvicThreadOnceId* id, void (*func)(void*), void* arg);

// Runs func(arg) at process exit, hooks in reverse order of registration.
void tarvicAtExit(void (*func)(void*), void* arg);

#endif  // TARVIC_TARVICTHREAD_H
