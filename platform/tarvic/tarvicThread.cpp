/*
 * Runs caller-supplied runnables on named pthreads and records, for the whole process, which are
 * running and how often each name was started. start() lists the object and creates the thread;
 * threadMain runs the runnable, removes the entry and then marks the object done; exitWait() waits
 * for that mark and joins. start() takes the table's lock while holding the object's own, so code
 * that holds the table's lock must not take an object's lock. The run-once and exit-hook functions
 * keep separate tables and call user code with no lock held.
 */
#include "tarvic/tarvicThread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Process-wide bookkeeping. Allocated once and never freed, so that threads and exit hooks
// can still use it while static objects of other libraries are being destroyed.
struct ThreadTable {
  std::mutex mutex;
  std::vector<const tarvicThread*> running;
  std::map<std::string, unsigned int> started;
};

ThreadTable& threadTable() {
  static ThreadTable* table = new ThreadTable;
  return *table;
}

// Shared by all once ids: waiters for different ids sleep on the same condition, so each rechecks
// its own id when woken.
struct OnceTable {
  std::mutex mutex;
  std::condition_variable done;
};

OnceTable& onceTable() {
  static OnceTable* table = new OnceTable;
  return *table;
}

struct ExitHooks {
  std::mutex mutex;
  std::vector<std::pair<void (*)(void*), void*>> hooks;
};

ExitHooks& exitHooks() {
  static ExitHooks* hooks = new ExitHooks;
  return *hooks;
}

// Runs the newest hook first. Each is removed before its call and called unlocked, so a hook may
// add another, which then runs next.
void runExitHooks() {
  ExitHooks& table = exitHooks();
  for (;;) {
    std::pair<void (*)(void*), void*> hook;
    {
      std::lock_guard<std::mutex> guard(table.mutex);
      if (table.hooks.empty())
        return;
      hook = table.hooks.back();
      table.hooks.pop_back();
    }
    hook.first(hook.second);
  }
}

}  // namespace

std::size_t tarvicThreadGetStackSize(tarvicThreadStackSizeClass stackSizeClass) {
  // Generous sizes: sanitizer builds need several times the stack of a plain build.
  switch (stackSizeClass) {
    case tarvicThreadStackSmall:
      return 512 * 1024;
    case tarvicThreadStackMedium:
      return 1024 * 1024;
    case tarvicThreadStackBig:
    default:
      return 4 * 1024 * 1024;
  }
}

tarvicThreadRunable::~tarvicThreadRunable() = default;

void tarvicThreadRunable::show(unsigned int) const {
  std::printf("tarvicThreadRunable\n");
}

// The mutex guards the other members. done means that run() has ended, joined that exitWait() has
// claimed the pthread.
struct tarvicThread::Impl {
  std::mutex mutex;
  std::condition_variable finished;
  bool started = false;
  bool done = false;
  bool joined = false;
  pthread_t id{};
};

tarvicThread::tarvicThread(tarvicThreadRunable& runnable, const std::string& name,
                           std::size_t stackSize, unsigned int priority)
    : runnable_(runnable),
      name_(name),
      stackSize_(stackSize),
      priority_(std::min(priority, 99u)),
      impl_(new Impl) {}

tarvicThread::~tarvicThread() {
  exitWait();
  delete impl_;
}

void* tarvicThread::threadMain(void* arg) {
  auto* self = static_cast<tarvicThread*>(arg);
  // The OS keeps at most 15 characters of a thread name.
  std::string osName = self->name_.substr(0, 15);
  pthread_setname_np(pthread_self(), osName.c_str());
  try {
    self->runnable_.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread %s: run() ended by exception: %s\n", self->name_.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "thread %s: run() ended by an unknown exception\n", self->name_.c_str());
  }
  {
    // The entry goes before done is set, so once exitWait() returns after its join, the thread is
    // no longer listed.
    ThreadTable& table = threadTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = std::find(table.running.begin(), table.running.end(), self);
    if (it != table.running.end())
      table.running.erase(it);
  }
  std::lock_guard<std::mutex> guard(self->impl_->mutex);
  self->impl_->done = true;
  self->impl_->finished.notify_all();
  return nullptr;
}

void tarvicThread::start() {
  // Held until started is set: a new thread that calls isCurrentThread() or finishes early waits
  // here and then sees a complete id.
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (impl_->started)
    return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so smaller requests are
  // raised to it.
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackSize_, PTHREAD_STACK_MIN));
  {
    // Listed before creation, because a short run() could end first; its removal would find
    // nothing and the entry would stay for good.
    ThreadTable& table = threadTable();
    std::lock_guard<std::mutex> tableGuard(table.mutex);
    table.running.push_back(this);
    ++table.started[name_];
  }
  int status = pthread_create(&impl_->id, &attr, &tarvicThread::threadMain, this);
  pthread_attr_destroy(&attr);
  // Undoes the bookkeeping. started is still false, so start() may be tried again.
  if (status != 0) {
    ThreadTable& table = threadTable();
    std::lock_guard<std::mutex> tableGuard(table.mutex);
    table.running.erase(std::find(table.running.begin(), table.running.end(), this));
    --table.started[name_];
    throw std::runtime_error("cannot create thread " + name_ + ": " + std::strerror(status));
  }
  impl_->started = true;
}

void tarvicThread::exitWait() {
  std::unique_lock<std::mutex> guard(impl_->mutex);
  if (!impl_->started || impl_->joined)
    return;
  // A thread cannot join itself, so a call from inside run() returns at once.
  if (pthread_equal(impl_->id, pthread_self()))
    return;
  impl_->finished.wait(guard, [this] { return impl_->done; });
  impl_->joined = true;
  pthread_t id = impl_->id;
  guard.unlock();
  // done is set while the thread still holds the mutex; the join ensures that it has left
  // threadMain before the destructor deletes impl_.
  pthread_join(id, nullptr);
}

bool tarvicThread::isCurrentThread() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->started && pthread_equal(impl_->id, pthread_self());
}

std::vector<std::string> tarvicThreadRunningNames() {
  ThreadTable& table = threadTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  std::vector<std::string> names;
  for (const tarvicThread* thread : table.running)
    names.push_back(thread->getName());
  return names;
}

// Counts successful starts, ended threads included; a failed creation is taken off again.
unsigned int tarvicThreadStartCount(const std::string& name) {
  ThreadTable& table = threadTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.started.find(name);
  return it == table.started.end() ? 0 : it->second;
}

void tarvicThreadSleep(double seconds) {
  // Written as a negation so that NaN returns too, along with zero and negative values.
  if (!(seconds > 0))
    return;
  // Clamped so that the conversion to the clock's integer ticks cannot overflow.
  const double longest = 1e9;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds < longest ? seconds : longest));
}

void tarvicThreadOnce(tarvicThreadOnceId* id, void (*func)(void*), void* arg) {
  enum { notRun = 0, running = 1, done = 2 };
  OnceTable& table = onceTable();
  std::unique_lock<std::mutex> guard(table.mutex);
  // Waits only while another call runs this id. If that call succeeded, this one returns; if it
  // threw, the id is notRun again and this caller runs func itself.
  table.done.wait(guard, [id] { return *id != running; });
  if (*id == done)
    return;
  *id = running;
  // func runs unlocked, so it may use other ids; with its own id it would wait for itself.
  guard.unlock();
  try {
    func(arg);
  } catch (...) {
    guard.lock();
    *id = notRun;
    table.done.notify_all();
    throw;
  }
  guard.lock();
  *id = done;
  table.done.notify_all();
}

void tarvicAtExit(void (*func)(void*), void* arg) {
  ExitHooks& table = exitHooks();
  std::lock_guard<std::mutex> guard(table.mutex);
  static bool installed = false;
  // One atexit registration serves all hooks; the flag is guarded by the table's mutex.
  if (!installed) {
    installed = true;
    std::atexit(runExitHooks);
  }
  table.hooks.emplace_back(func, arg);
}
