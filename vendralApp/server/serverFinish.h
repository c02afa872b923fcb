// ServerFinish is the end of a library server thread, the one way both server owners (the
// "pvService" singleton and the "local" provider's runner) take their thread down: the
// hand-over of the owner's event, the bounded wait with its pause, and the policy for a
// thread that does not finish. Such a thread (a service stuck in a call that the teardown
// must wait for) keeps what it uses and is left behind; the process's reaper thread (one
// runtime Thread, "serverThreadReaper", started by the first thread left behind) joins it
// and lets go of what it kept should it ever finish.
// Ownership: shared by the owner and its server thread, each through a shared pointer, so
// that a thread left behind still finds it after its owner is gone.
// Threads: finished() on the server thread, awaitAndJoin() on the owner's thread, once each.
#ifndef VENDRAL_SERVERFINISH_H
#define VENDRAL_SERVERFINISH_H

#include <memory>

#include "morvel/event.h"
#include "morvel/lock.h"
#include "morvel/thread.h"

namespace tarvic {
namespace vendral {

class ServerFinish : public std::enable_shared_from_this<ServerFinish> {
 public:
  // How long the teardown waits for the thread to finish with its context before it leaves
  // the thread behind; with the 1.0 second pause, a teardown ends within 5 seconds.
  static const double kFinishWait;

  ServerFinish() = default;
  ServerFinish(const ServerFinish&) = delete;
  ServerFinish& operator=(const ServerFinish&) = delete;

  // The server thread's last step, once it is done with the context: signals ownerEvent
  // while the owner still waits for it. Once the owner has left the thread behind, the event
  // is gone with its owner: the reaper is woken instead.
  void finished(morvel::Event& ownerEvent);

  // The owner's teardown, after the context's shutdown: waits at most kFinishWait for
  // ownerEvent, pauses 1.0 second and deletes thread, which waits for the thread to exit.
  // A thread that has not finished by then is reported on standard error ("<thread name>:
  // server thread does not finish, left behind") and handed, with keep (what it uses beside
  // its own copies), to the reaper; the pause is still made and thread is left empty.
  // REQUIRES: owned by a shared pointer; ownerEvent is the one the thread's finished() gets.
  void awaitAndJoin(morvel::Event& ownerEvent, std::unique_ptr<morvel::Thread>& thread,
                    std::shared_ptr<void> keep);

  // Whether finished() has run; the reaper asks.
  bool hasFinished();

  // How many threads left behind the reaper has joined since the process began.
  static unsigned int joinedLeftBehind();

 private:
  // Guards both flags, so that the thread signals either the owner's event or the reaper.
  morvel::Mutex mutex;
  bool leftBehind = false;
  bool ended = false;
};

typedef std::shared_ptr<ServerFinish> ServerFinishPtr;

}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_SERVERFINISH_H
