// ServerContextImpl serves one provider, chosen by name, to the clients of the channel-protocol
// library. Clients search for channel names; the context asks the provider registered under
// its provider name (looked up afresh for every search and channel creation, so a provider
// that is withdrawn from the registry is no longer found) and carries requests and answers
// between client and server objects, copying every value that crosses. A client of the same
// process hands its requests to the request object on its own thread, and the answer goes
// back on the thread that gives it; requests that arrive from the network run on the
// thread of the process's serving pool that read them (LANTRA_SERVER_THREADS, default the
// number of cores, at least 2), in order per request object. Only the first answer to a
// request is passed on; whatever a provider, channel or request object throws is caught, a
// request's exception becoming the error status "service failed: <what>" to its caller, and
// the context serves on.
// Ownership: created into a shared pointer by create(); the owner keeps it.
// Threads: one owner thread calls setChannelProviderName, attachChannelAccess, beforeServe,
// serve and release, in that order; shutdown() may be called from any thread, at any time.
#ifndef LANTRA_SERVERCONTEXT_H
#define LANTRA_SERVERCONTEXT_H

#include <memory>
#include <string>

#include "lantra/channelAccess.h"

namespace tarvic {
namespace lantra {

class ServerContextImpl {
 public:
  typedef std::shared_ptr<ServerContextImpl> shared_pointer;

  static shared_pointer create();
  virtual ~ServerContextImpl() = default;

  virtual void setChannelProviderName(const String& providerName) = 0;
  virtual String getChannelProviderName() = 0;
  virtual void attachChannelAccess(const ChannelAccess::shared_pointer& channelAccess) = 0;
  // Makes the context reachable by clients; requests are handled once serve() runs.
  // Throws std::logic_error if no provider name or channel access was given.
  virtual void beforeServe() = 0;
  // Serves on the calling thread. seconds <= 0 serves until shutdown(); otherwise it also
  // returns when that many seconds have passed. Returns at once if shutdown() came first.
  // When it ends because of shutdown(), the clients' channels are told DISCONNECTED, the
  // server-side channels are destroyed and the context is no longer reachable.
  // serve(): blocks until another thread calls shutdown() (or the time has passed).
  virtual void serve(double seconds) = 0;
  // Withdraws the context from its clients and frees what it still holds: channels still
  // served are reported DISCONNECTED and destroyed. Destroying the context does the same.
  virtual void release() = 0;
  // Makes a running serve() return, and any later serve() return at once.
  virtual void shutdown() = 0;
  virtual bool isShutdown() = 0;
  // Channels the context currently serves for its clients.
  virtual std::size_t getChannelCount() = 0;
};
typedef std::shared_ptr<ServerContextImpl> ServerContextImplPtr;

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_SERVERCONTEXT_H
