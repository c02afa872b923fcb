// ServerThread owns the "local" provider's server thread: its server context, the event the
// thread signals once it has finished with the context, and the thread itself. Its teardown
// is ServerFinish's (serverFinish.h), which the "pvService" server's owner calls too.
// Ownership: the runner holds it; the thread shares what it uses with it, so that a thread
// that cannot be stopped (a service stuck in a call that the teardown must wait for) is
// left behind with everything it uses, never freed under it.
// Threads: constructed and destroyed on the owner's thread; the server thread runs
// serveProvider (serveProvider.h) and nothing else.
#ifndef VENDRAL_SERVERTHREAD_H
#define VENDRAL_SERVERTHREAD_H

#include <functional>
#include <memory>
#include <string>

#include "lantra/serverContext.h"
#include "pv/channelBase.h"

namespace tarvic {
namespace vendral {

class ServerThread {
 public:
  typedef std::function<lantra::ChannelBaseProviderFactoryPtr()> FactoryMaker;

  // Starts the thread `name` (priority lowerPriority, the big stack class), which registers
  // the factory that makeFactory gives, serves its provider through ctx until shutdown, and
  // signals its event. Throws what the thread's creation throws.
  ServerThread(const std::string& name, const lantra::ServerContextImplPtr& ctx,
               FactoryMaker makeFactory);
  // Shuts the context down, waits until the thread has finished with it, pauses 1.0 second
  // and waits for the thread to exit. When the thread has not finished within
  // ServerFinish::kFinishWait, it is left behind (and reported on standard error) and the
  // pause is still made; should it finish later, a reaper joins it then.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  const lantra::ServerContextImplPtr& context() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_SERVERTHREAD_H
