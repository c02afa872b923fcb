// The host runtime: thread names as the OS shows them, stack sizes, waiting for run(),
// one-time initialisation, sleeping, exit hooks and the thread bookkeeping.
#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capturedStream.h"
#include "gtest/gtest.h"
#include "morvel/thread.h"
#include "tarvic/tarvicThread.h"

namespace {

// A one-way gate: wait() blocks until open(). Waits give up after a generous time-out so
// that a broken runtime fails the test instead of hanging it.
class Gate {
 public:
  void open() {
    // Changing the flag under the mutex means a waiter cannot test it, miss the notification and
    // then sleep.
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate lets a wait that comes after open() return at once and ignores spurious
    // wake-ups. The result is false if the gate is still shut after 30 seconds.
    return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs until released; records what it saw on its own thread.
class HeldRunnable : public tarvicThreadRunable {
 public:
  void run() override {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is what it really got and not
    // what was requested.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      std::size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      stackSize = size;
      pthread_attr_destroy(&attr);
    }
    if (self != nullptr) {
      // Waiting for oneself must not hang.
      self->exitWait();
      sawSelf = self->isCurrentThread();
    }
    // Opened after stackSize and sawSelf are stored, so a test may read both once started.wait()
    // has returned true.
    started.open();
    release.wait();
    // Keeps run() busy after the release, so that a wait that returns early is caught.
    tarvicThreadSleep(lingerSeconds);
    finished = true;
  }

  Gate started;
  Gate release;
  // lingerSeconds and self are plain fields that run() reads on its own thread, so set them before
  // the thread starts.
  double lingerSeconds = 0;
  tarvicThread* self = nullptr;
  std::atomic<std::size_t> stackSize{0};
  std::atomic<bool> sawSelf{false};
  std::atomic<bool> finished{false};
};

// Names of this process's threads as the OS shows them.
std::vector<std::string> osThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread may end between readdir and this read; its file then gives no line and it is left
    // out.
    if (std::getline(comm, name))
      names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(TarvicThread, OsShowsTheFirstFifteenCharactersOfTheName) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Linux keeps 15 characters and a terminator. The second name fits exactly, while the 26
  // characters of the third are cut after "channelProvider".
  const Case cases[] = {
      {"shortName", "shortName"},
      {"exactly15chars_", "exactly15chars_"},
      {"channelProviderLocalServer", "channelProvider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the thread, so destroyed after it: the thread's destructor waits for run(),
    // which still uses this object, even when an assertion leaves the test early.
    HeldRunnable runnable;
    tarvicThread thread(runnable, c.name, tarvicThreadGetStackSize(tarvicThreadStackSmall), 50);
    thread.start();
    // The names are compared while run() is held at the release gate; once released, the thread
    // could vanish from both lists.
    ASSERT_TRUE(runnable.started.wait());
    EXPECT_TRUE(contains(osThreadNames(), c.shown));
    // The runtime itself keeps the full name.
    EXPECT_TRUE(contains(tarvicThreadRunningNames(), c.name));
    runnable.release.open();
    thread.exitWait();
  }
}

TEST(TarvicThread, StackSizeIsHonoured) {
  EXPECT_LT(tarvicThreadGetStackSize(tarvicThreadStackSmall),
            tarvicThreadGetStackSize(tarvicThreadStackMedium));
  EXPECT_LT(tarvicThreadGetStackSize(tarvicThreadStackMedium),
            tarvicThreadGetStackSize(tarvicThreadStackBig));
  // A value outside the enumeration's named classes gets the big stack.
  EXPECT_EQ(tarvicThreadGetStackSize(static_cast<tarvicThreadStackSizeClass>(7)),
            tarvicThreadGetStackSize(tarvicThreadStackBig));

  const std::size_t sizes[] = {
      tarvicThreadGetStackSize(tarvicThreadStackSmall),
      tarvicThreadGetStackSize(tarvicThreadStackMedium),
      tarvicThreadGetStackSize(tarvicThreadStackBig),
      3 * 1024 * 1024 + 123,  // not a page multiple
      1024,                   // below the system's minimum, which is used instead
  };
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    HeldRunnable runnable;
    tarvicThread thread(runnable, "stackTest", size, 50);
    thread.start();
    ASSERT_TRUE(runnable.started.wait());
    // The system may round up but not down. With 4096-byte pages, 3145851 bytes need 769 pages, or
    // 3149824 bytes; 768 pages would give 3145728 and fail here.
    EXPECT_GE(runnable.stackSize.load(), size);
    EXPECT_GE(runnable.stackSize.load(), static_cast<std::size_t>(PTHREAD_STACK_MIN));
    runnable.release.open();
    thread.exitWait();
  }
}

TEST(TarvicThread, ExitWaitReturnsOnlyAfterRunHasReturned) {
  HeldRunnable runnable;
  runnable.lingerSeconds = 0.05;
  tarvicThread thread(runnable, "exitWaitTest", tarvicThreadGetStackSize(tarvicThreadStackSmall),
                      50);
  // Must precede start(), because run() checks the pointer as soon as it begins.
  runnable.self = &thread;
  thread.start();
  ASSERT_TRUE(runnable.started.wait());
  EXPECT_TRUE(runnable.sawSelf);
  EXPECT_FALSE(thread.isCurrentThread());
  runnable.release.open();
  thread.exitWait();
  EXPECT_TRUE(runnable.finished);
  thread.exitWait();  // a second wait returns at once
}

TEST(TarvicThread, DeletingWaitsForRun) {
  {
    HeldRunnable runnable;
    runnable.lingerSeconds = 0.05;
    auto thread = std::make_unique<tarvicThread>(runnable, "deleteTest", 512 * 1024, 50);
    thread->start();
    ASSERT_TRUE(runnable.started.wait());
    runnable.release.open();
    // Deletes the thread while run() may still be lingering. The runnable outlives it, so finished
    // can be read afterwards.
    thread.reset();
    EXPECT_TRUE(runnable.finished);
  }
  {
    // The data library's Thread starts on construction and waits when deleted.
    HeldRunnable runnable;
    // Set before the construction below, since run() may already be under way when make_unique
    // returns.
    runnable.lingerSeconds = 0.05;
    auto thread = std::make_unique<tarvic::morvel::Thread>(
        "morvelThreadTest", tarvic::morvel::lowerPriority, &runnable, tarvicThreadStackBig);
    ASSERT_TRUE(runnable.started.wait());
    EXPECT_GE(runnable.stackSize.load(), tarvicThreadGetStackSize(tarvicThreadStackBig));
    runnable.release.open();
    thread.reset();
    EXPECT_TRUE(runnable.finished);
  }
  {
    // Never started: nothing to wait for.
    HeldRunnable runnable;
    tarvicThread thread(runnable, "neverStarted", 512 * 1024, 50);
    thread.exitWait();
  }
}

class ThrowingRunnable : public tarvicThreadRunable {
 public:
  void run() override { throw std::runtime_error("bad device"); }
};

TEST(TarvicThread, AnExceptionFromRunEndsOnlyThatThread) {
  ThrowingRunnable runnable;
  tarvicThread thread(runnable, "throwTest", 512 * 1024, 50);
  // The message is written from the other thread, so capturing starts before start() and finish()
  // comes after exitWait().
  CapturedStream errors(STDERR_FILENO);
  thread.start();
  thread.exitWait();
  EXPECT_EQ(errors.finish(), "thread throwTest: run() ended by exception: bad device\n");
  EXPECT_FALSE(contains(tarvicThreadRunningNames(), "throwTest"));
}

TEST(TarvicThread, RunningNamesAndStartCounts) {
  const std::string name = "countTest";
  // Start counts are kept per name and do not fall when a thread ends, so the test compares with
  // the value found here; repeating it in one process then still works.
  const unsigned int before = tarvicThreadStartCount(name);
  HeldRunnable first;
  HeldRunnable second;
  HeldRunnable idle;
  tarvicThread a(first, name, 512 * 1024, 50);
  tarvicThread b(second, name, 512 * 1024, 50);
  tarvicThread never(idle, "countTestNeverStarted", 512 * 1024, 50);
  a.start();
  b.start();
  a.start();  // a second start does nothing
  ASSERT_TRUE(first.started.wait());
  ASSERT_TRUE(second.started.wait());

  // Three start() calls were made, but the repeated one on a adds nothing, so the count rises by
  // 2.
  EXPECT_EQ(tarvicThreadStartCount(name), before + 2);
  EXPECT_EQ(tarvicThreadStartCount("countTestNeverStarted"), 0u);
  std::vector<std::string> running = tarvicThreadRunningNames();
  // Names are not merged: two running threads with one name give two entries.
  EXPECT_EQ(std::count(running.begin(), running.end(), name), 2);
  EXPECT_FALSE(contains(running, "countTestNeverStarted"));

  first.release.open();
  second.release.open();
  a.exitWait();
  b.exitWait();
  EXPECT_FALSE(contains(tarvicThreadRunningNames(), name));
  EXPECT_EQ(tarvicThreadStartCount(name), before + 2);
}

struct OnceState {
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
};

void slowInit(void* arg) {
  auto* state = static_cast<OnceState*>(arg);
  ++state->runs;
  // Keeps the first caller inside, so that the others arrive while it runs.
  tarvicThreadSleep(0.05);
  // Stored last, so a caller let through while the function is still running would find it false.
  state->done = true;
}

TEST(TarvicThreadOnce, RunsOnceAndEveryCallerSeesItDone) {
  tarvicThreadOnceId onceId = TARVIC_THREAD_ONCE_INIT;
  OnceState state;
  Gate go;
  std::atomic<int> sawDone{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      go.wait();
      tarvicThreadOnce(&onceId, slowInit, &state);
      // Read straight after the caller's own call returns. The callers that did not run the
      // function must have been held until it finished, or sawDone stays below 8.
      if (state.done)
        ++sawDone;
    });
  }
  // Releases the callers together, to make their calls overlap.
  go.open();
  for (std::thread& caller : callers)
    caller.join();
  EXPECT_EQ(state.runs, 1);
  EXPECT_EQ(sawDone, 8);
  tarvicThreadOnce(&onceId, slowInit, &state);
  EXPECT_EQ(state.runs, 1);
}

void failingInit(void* arg) {
  auto* calls = static_cast<int*>(arg);
  if (++*calls == 1)
    throw std::runtime_error("not yet");
}

TEST(TarvicThreadOnce, AThrowingFunctionLeavesTheFlagUnrun) {
  tarvicThreadOnceId onceId = TARVIC_THREAD_ONCE_INIT;
  int calls = 0;
  EXPECT_THROW(tarvicThreadOnce(&onceId, failingInit, &calls), std::runtime_error);
  tarvicThreadOnce(&onceId, failingInit, &calls);
  tarvicThreadOnce(&onceId, failingInit, &calls);
  // The first call counts 1 and throws, the second counts 2 and succeeds, and the third is
  // skipped. A flag set despite the exception would leave 1.
  EXPECT_EQ(calls, 2);
}

TEST(TarvicThreadSleep, SleepsAtLeastTheTimeGiven) {
  using Clock = std::chrono::steady_clock;
  for (double seconds : {0.01, 0.1}) {
    SCOPED_TRACE(seconds);
    Clock::time_point start = Clock::now();
    tarvicThreadSleep(seconds);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(elapsed, seconds);
    // The upper bound is loose because a busy machine may wake the thread late; it catches only
    // gross errors such as a wrong unit.
    EXPECT_LT(elapsed, seconds + 10.0);
  }
  // None of these is a time to wait for, and each must return promptly. NaN needs its own row
  // because every ordered comparison with it is false, so a plain test for seconds <= 0 lets it
  // through.
  for (double seconds : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(seconds);
    Clock::time_point start = Clock::now();
    tarvicThreadSleep(seconds);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
  }
}

TEST(TarvicAtExit, HooksRunAfterMainInReverseOrder) {
  // Exit hooks run when a process ends, so a separate program registers them and its standard
  // output is read through a pipe until it closes.
  std::FILE* helper = popen(TARVIC_AT_EXIT_HELPER, "r");
  ASSERT_NE(helper, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), helper) != nullptr)
    out += buffer;
  int status = pclose(helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Hook 2 was registered from a thread that had already ended, and it still runs in its place
  // between 3 and 1.
  EXPECT_EQ(out, "main returns\nhook 3\nhook 2\nhook 1\n");
}

}  // namespace
