#include "serverFinish.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace vendral {

const double ServerFinish::kFinishWait = 3.0;

namespace {

// The process's one reaper: a thread, started when the first server thread is left behind,
// that joins each such thread once it has finished and then lets go of what it kept. It
// waits for ever and is never joined itself, as the platform's network thread is not.
class Reaper : public tarvicThreadRunable {
 public:
  // Takes over a thread left behind. Should the reaper's own thread not start, the thread
  // and what it uses are kept until the process ends.
  void take(ServerFinishPtr finish, std::unique_ptr<morvel::Thread> server,
            std::shared_ptr<void> keep) {
    morvel::Lock lock(mutex);
    waiting.push_back(LeftBehind{std::move(finish), std::move(server), std::move(keep)});
    // The thread may have finished before it was on the list, its wake-up unseen.
    woken.signal();
    if (thread)
      return;
    try {
      thread.reset(new morvel::Thread("serverThreadReaper", morvel::lowestPriority, this,
                                      tarvicThreadStackSmall));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "serverThreadReaper: %s\n", e.what());
    }
  }

  // A thread left behind has finished: the reaper looks at its list again.
  void wake() { woken.signal(); }

  unsigned int joined() const { return joinedCount.load(std::memory_order_acquire); }

  void run() override {
    for (;;) {
      woken.wait();
      std::vector<LeftBehind> ended;
      {
        morvel::Lock lock(mutex);
        for (auto it = waiting.begin(); it != waiting.end();) {
          if (it->finish->hasFinished()) {
            ended.push_back(std::move(*it));
            it = waiting.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (LeftBehind& left : ended) {
        // Joined first: what it kept is freed only once it no longer runs.
        left.server.reset();
        left.keep.reset();
        joinedCount.fetch_add(1, std::memory_order_release);
      }
    }
  }

 private:
  struct LeftBehind {
    ServerFinishPtr finish;
    std::unique_ptr<morvel::Thread> server;
    std::shared_ptr<void> keep;
  };

  morvel::Mutex mutex;
  std::vector<LeftBehind> waiting;         // guarded by mutex
  std::unique_ptr<morvel::Thread> thread;  // guarded by mutex; set once, never joined
  morvel::Event woken;
  std::atomic<unsigned int> joinedCount{0};
};

// Never freed, as the platform's own tables are not: a server thread is left behind at
// process exit too, while static objects are destroyed.
Reaper& reaper() {
  static Reaper* theReaper = new Reaper;
  return *theReaper;
}

}  // namespace

unsigned int ServerFinish::joinedLeftBehind() {
  return reaper().joined();
}

bool ServerFinish::hasFinished() {
  morvel::Lock lock(mutex);
  return ended;
}

void ServerFinish::finished(morvel::Event& ownerEvent) {
  morvel::Lock lock(mutex);
  ended = true;
  if (leftBehind)
    reaper().wake();
  else
    ownerEvent.signal();
}

void ServerFinish::awaitAndJoin(morvel::Event& ownerEvent, std::unique_ptr<morvel::Thread>& thread,
                                std::shared_ptr<void> keep) {
  if (!thread)
    return;
  bool done = ownerEvent.wait(kFinishWait);
  if (!done) {
    // Decided under the lock: either the thread signalled before this point (and is done
    // with the event), or it sees the flag and never touches the event.
    morvel::Lock lock(mutex);
    done = ownerEvent.tryWait();
    if (!done)
      leftBehind = true;
  }
  if (!done) {
    std::fprintf(stderr, "%s: server thread does not finish, left behind\n",
                 thread->getName().c_str());
    reaper().take(shared_from_this(), std::move(thread), std::move(keep));
  }
  tarvicThreadSleep(1.0);
  thread.reset();
}

}  // namespace vendral
}  // namespace tarvic
