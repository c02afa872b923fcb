// serveProvider, the body of the library's server threads.
#include "serveProvider.h"

#include <cstdio>
#include <exception>

#include "lantra/channelAccess.h"

namespace tarvic {
namespace vendral {

namespace {

// Signals the event when the scope ends, however it ends.
class SignalOnExit {
 public:
  explicit SignalOnExit(morvel::Event& event) : event(event) {}
  ~SignalOnExit() { event.signal(); }
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;

 private:
  morvel::Event& event;
};

}  // namespace

void serveProvider(const lantra::ChannelBaseProviderFactoryPtr& factory,
                   const lantra::ServerContextImpl::shared_pointer& ctx, morvel::Event& done,
                   const char* threadName) {
  serveProvider([&factory] { return factory; }, ctx, done, threadName);
}

void serveProvider(const std::function<lantra::ChannelBaseProviderFactoryPtr()>& makeFactory,
                   const lantra::ServerContextImpl::shared_pointer& ctx, morvel::Event& done,
                   const char* threadName) {
  // The owner's destructor waits on done: it must come also when a call throws.
  SignalOnExit signalOnExit(done);
  try {
    lantra::ChannelBaseProviderFactoryPtr factory = makeFactory();
    factory->registerSelf();
    lantra::ChannelProvider::shared_pointer provider = factory->sharedInstance();
    ctx->setChannelProviderName(provider->getProviderName());
    ctx->attachChannelAccess(lantra::getChannelAccess());
    ctx->beforeServe();
    ctx->serve(0);
    ctx->release();
  } catch (const std::exception& e) {
    // Nobody is there to catch it on this thread: leaving run() with it would end the
    // process.
    std::fprintf(stderr, "%s: %s\n", threadName, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", threadName);
  }
}

}  // namespace vendral
}  // namespace tarvic
