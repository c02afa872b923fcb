/*
 * Checks the texts of statuses and message types, then the event and the mutex with its lock,
 * first on one thread and then between threads. An event holds at most one signal: signalling sets
 * it and a successful wait uses it up. The threaded tests rely on this to put their steps in
 * order, and they limit event waits to 60 seconds so that a lost signal ends in a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "morvel/event.h"
#include "morvel/lock.h"
#include "morvel/requester.h"
#include "morvel/status.h"

namespace tarvic {
namespace morvel {
namespace {

TEST(StatusTest, TypesNamesAndText) {
  // A warning still counts as OK. The text is the type name, followed by a space and the message
  // if there is one.
  struct Row {
    Status status;
    const char* typeName;
    bool ok;
    const char* text;
  } rows[] = {
      {Status::Ok, "OK", true, "OK"},
      {Status(), "OK", true, "OK"},
      {Status(Status::STATUSTYPE_OK, "fine"), "OK", true, "OK fine"},
      {Status::warning("careful"), "WARNING", true, "WARNING careful"},
      {Status::error("bad request"), "ERROR", false, "ERROR bad request"},
      {Status(Status::STATUSTYPE_FATAL, "gone"), "FATAL", false, "FATAL gone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The type number is the index into the name table, so the order of the two must agree.
    EXPECT_STREQ(Status::StatusTypeName[row.status.getType()], row.typeName);
    EXPECT_EQ(row.status.isOK(), row.ok);
    EXPECT_EQ(row.status.toString(), row.text);
    std::ostringstream out;
    out << row.status;
    EXPECT_EQ(out.str(), row.text);
  }
  EXPECT_EQ(Status::error("x").getType(), 2);
  EXPECT_EQ(Status::error("x").getMessage(), "x");
  EXPECT_NE(Status::error("x"), Status::error("y"));
}

TEST(StatusTest, MessageTypeNames) {
  EXPECT_EQ(getMessageTypeName(infoMessage), "info");
  EXPECT_EQ(getMessageTypeName(warningMessage), "warning");
  EXPECT_EQ(getMessageTypeName(errorMessage), "error");
  EXPECT_EQ(getMessageTypeName(fatalErrorMessage), "fatalError");
  // 7 matches none of the named types and must give a fallback name.
  EXPECT_EQ(getMessageTypeName(static_cast<MessageType>(7)), "unknown");
}

TEST(EventTest, SignalBeforeWaitIsKeptOnce) {
  Event event;
  event.signal();
  // The second signal finds the first still unused and adds nothing, so one wait succeeds and the
  // next attempt fails.
  event.signal();
  EXPECT_TRUE(event.wait());
  EXPECT_FALSE(event.tryWait());
  event.signal();
  // A time-out of zero still takes a signal that is already there.
  EXPECT_TRUE(event.wait(0.0));
  EXPECT_FALSE(event.wait(0.0));
  Event full(true);
  EXPECT_TRUE(full.tryWait());
  EXPECT_FALSE(full.tryWait());
}

TEST(EventTest, TimedWaitTimesOut) {
  Event event;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(0.2));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The wait must not end early; the upper bound is loose so that a busy machine does not fail the
  // test.
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 10.0);
}

TEST(EventTest, SignalFromAnotherThreadWakesWaiter) {
  Event ready, go;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // Shows that the thread is running, not that it already waits on go. Either order works,
    // because an early signal is kept.
    ready.signal();
    woke = go.wait(60.0);
  });
  ASSERT_TRUE(ready.wait(60.0));
  go.signal();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(LockTest, SameThreadMayLockAgain) {
  Mutex mutex;
  Lock outer(mutex);
  {
    Lock inner(mutex);
    EXPECT_TRUE(inner.ownsLock());
  }
  outer.unlock();
  EXPECT_FALSE(outer.ownsLock());
  // Unlocking a lock that is not held must do nothing, and the lock can still be taken again
  // afterwards.
  outer.unlock();
  outer.lock();
  EXPECT_TRUE(outer.ownsLock());
}

TEST(LockTest, OtherThreadIsExcludedUntilRelease) {
  Mutex mutex;
  bool releasedByMain = false;  // written under the lock, read by the other thread under it
  Event tried;
  std::atomic<bool> gotWhileHeld{true};
  bool sawRelease = false;
  // Held by pointer so that reset() can release it before the join; otherwise the other thread
  // would block for good.
  auto lock = std::make_unique<Lock>(mutex);
  std::thread other([&] {
    bool got = mutex.tryLock();
    if (got)
      mutex.unlock();
    gotWhileHeld = got;
    tried.signal();
    // Blocks until the main thread lets go, and by then releasedByMain has been set.
    Lock blocking(mutex);
    sawRelease = releasedByMain;
  });
  ASSERT_TRUE(tried.wait(60.0));
  EXPECT_FALSE(gotWhileHeld);
  releasedByMain = true;
  lock.reset();
  other.join();
  EXPECT_TRUE(sawRelease);
}

// Both are words that threads sleep on: a lost wake-up hangs (bounded here by the waits'
// time-outs), a broken exclusion loses counts.
TEST(LockTest, ThreadsTakingTurnsLoseNoCount) {
  Mutex mutex;
  long count = 0;  // guarded by mutex
  const int threads = 4, rounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        Lock outer(mutex);
        // Taken twice per round, so the inner release must not let another thread in while the
        // outer lock is held.
        Lock inner(mutex);
        ++count;
      }
    });
  }
  for (auto& worker : workers)
    worker.join();
  EXPECT_EQ(count, long(threads) * rounds);
}

TEST(EventTest, PingPongLosesNoSignal) {
  Event ping, pong;
  const int rounds = 20000;
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      if (!ping.wait(60.0))
        return;
      ++answered;
      pong.signal();
    }
  });
  int done = 0;
  for (; done < rounds; ++done) {
    ping.signal();
    if (!pong.wait(60.0))
      break;
  }
  other.join();
  EXPECT_EQ(done, rounds);
  EXPECT_EQ(answered.load(), rounds);
  // Each signal was matched by one wait, so neither event may have one left over.
  EXPECT_FALSE(ping.tryWait());
  EXPECT_FALSE(pong.tryWait());
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
