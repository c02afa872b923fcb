// serveProvider is the body of a server thread: it registers a provider factory and serves
// its provider through a server context until the context is shut down. It is internal to
// the library (PVServiceChannelCTX and the local server runner run it); kept apart so that
// its ways out can be tested.
// Ownership: borrows all three arguments; the caller keeps them alive until `done` is
// signalled.
// Threads: runs on the calling (server) thread; ctx->shutdown() from another thread ends it.
#ifndef VENDRAL_SERVEPROVIDER_H
#define VENDRAL_SERVEPROVIDER_H

#include <functional>

#include "lantra/serverContext.h"
#include "morvel/event.h"
#include "pv/channelBase.h"

namespace tarvic {
namespace vendral {

// Calls factory->registerSelf(), names the factory's provider to ctx, attaches the
// channel-access registry, then beforeServe(), serve(0) and release(). Signals done on every
// way out. An exception from any of these calls ends the serving early and is reported on
// standard error as "<threadName>: <what>"; it does not propagate.
void serveProvider(const lantra::ChannelBaseProviderFactoryPtr& factory,
                   const lantra::ServerContextImpl::shared_pointer& ctx, morvel::Event& done,
                   const char* threadName);

// The same for a factory made on the server thread: makeFactory runs first, inside the same
// guard, so that its failure too is reported and signals done.
void serveProvider(const std::function<lantra::ChannelBaseProviderFactoryPtr()>& makeFactory,
                   const lantra::ServerContextImpl::shared_pointer& ctx, morvel::Event& done,
                   const char* threadName);

}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_SERVEPROVIDER_H
