// ChannelBaseProviderFactory, which offers one provider object to the provider-factory
// registry, and PVServiceChannelCTX, which serves the "pvService" provider on its own thread.
#include "pv/pvServiceProvider.h"

#include <stdexcept>

#include "lantra/channelAccess.h"
#include "serveProvider.h"
#include "serverFinish.h"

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

// The end of the singleton's thread (one singleton per process, so one is enough). Never
// freed: the singleton is destroyed at exit, among the static objects, and a thread left
// behind then still holds its own reference.
const ServerFinishPtr& pvServiceFinish() {
  static const ServerFinishPtr* finish = new ServerFinishPtr(std::make_shared<ServerFinish>());
  return *finish;
}

}  // namespace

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
  // A service stuck inside a request can hold what the context must destroy: the process
  // must still end, so the thread is then left behind with its own copies of the context
  // and the factory (see run), and a reaper joins it should it ever finish.
  pvServiceFinish()->awaitAndJoin(event, thread, nullptr);
  ctx.reset();
  pvServiceProviderFactory.reset();
}

void PVServiceChannelCTX::run() {
  // Copies, which the thread keeps should it be left behind; after serving it touches
  // nothing of this object but, while the destructor still waits for it, the event.
  ChannelBaseProviderFactoryPtr factory = pvServiceProviderFactory;
  lantra::ServerContextImplPtr context = ctx;
  morvel::Event& ownerEvent = event;
  ServerFinishPtr finish = pvServiceFinish();
  // serveProvider's own signal, on the thread's stack; the owner learns the end through
  // finish.
  morvel::Event served(false);
  serveProvider(factory, context, served, "pvServiceChannel");
  finish->finished(ownerEvent);
}

}  // namespace vendral
}  // namespace tarvic
