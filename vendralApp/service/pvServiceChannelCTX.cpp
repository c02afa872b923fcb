// ChannelBaseProviderFactory, which offers one provider object to the provider-factory
// registry, and PVServiceChannelCTX, which serves the "pvService" provider on its own thread.
#include "pv/pvServiceProvider.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "lantra/channelAccess.h"
#include "serveProvider.h"

namespace tarvic {
namespace lantra {

using morvel::Lock;

ChannelBaseProviderFactory::ChannelBaseProviderFactory(
    const ChannelProvider::shared_pointer& provider)
    : isRegistered(false), instance(provider) {}

ChannelBaseProviderFactory::~ChannelBaseProviderFactory() {}

String ChannelBaseProviderFactory::getFactoryName() {
  return instance->getProviderName();
}

ChannelProvider::shared_pointer ChannelBaseProviderFactory::sharedInstance() {
  return instance;
}

ChannelProvider::shared_pointer ChannelBaseProviderFactory::newInstance() {
  throw std::runtime_error("not supported");
}

// The lock covers the flag and the registry call together: the server thread and a shell
// command may switch the registration at the same moment, and the registry must end in the
// state the flag shows.
void ChannelBaseProviderFactory::registerSelf() {
  Lock lock(mutex);
  if (isRegistered)
    return;
  isRegistered = true;
  ChannelProviderFactory::shared_pointer self = shared_from_this();
  registerChannelProviderFactory(self);
}

void ChannelBaseProviderFactory::unregisterSelf() {
  Lock lock(mutex);
  if (!isRegistered)
    return;
  isRegistered = false;
  ChannelProviderFactory::shared_pointer self = shared_from_this();
  unregisterChannelProviderFactory(self);
}

}  // namespace lantra
}  // namespace tarvic

namespace tarvic {
namespace vendral {

using morvel::Lock;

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
    ChannelProvider::shared_pointer provider = factory->sharedInstance();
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

PVServiceChannelCTXPtr PVServiceChannelCTX::getPVServiceChannelCTX() {
  // Function statics: created on the first call (thread-safe), released at process exit,
  // when the destructor shuts the server down.
  static morvel::Mutex mutex;
  static PVServiceChannelCTXPtr pvServiceChannelCTX;
  Lock lock(mutex);
  if (!pvServiceChannelCTX)
    pvServiceChannelCTX.reset(new PVServiceChannelCTX());
  return pvServiceChannelCTX;
}

PVServiceChannelCTX::PVServiceChannelCTX() : event(false) {
  PVServiceProviderPtr provider = PVServiceProvider::getPVServiceProvider();
  pvServiceProviderFactory = std::make_shared<ChannelBaseProviderFactory>(provider);
  ctx = lantra::ServerContextImpl::create();
  // Last: the new thread uses only the factory and the context, both set by now.
  thread.reset(
      new morvel::Thread("pvServiceChannel", morvel::lowerPriority, this, tarvicThreadStackBig));
}

PVServiceChannelCTX::~PVServiceChannelCTX() {
  ctx->shutdown();
  event.wait();
  tarvicThreadSleep(1.0);
  thread.reset();
  ctx.reset();
  pvServiceProviderFactory.reset();
}

void PVServiceChannelCTX::run() {
  serveProvider(pvServiceProviderFactory, ctx, event, "pvServiceChannel");
}

}  // namespace vendral
}  // namespace tarvic
