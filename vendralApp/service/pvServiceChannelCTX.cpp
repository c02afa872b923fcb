// ChannelBaseProviderFactory, which offers one provider object to the provider-factory
// registry, and PVServiceChannelCTX, which serves the "pvService" provider on its own thread.
#include "pv/pvServiceProvider.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "lantra/channelAccess.h"
#include "serveProvider.h"
#include "serverThread.h"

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

// Whether the server thread has been left behind by the destructor. Once it has, the thread
// must no longer signal the singleton's event, which is gone with the object. The gate lives
// as long as the process (never freed), so that a thread left behind can still look at it;
// one is enough, as there is one singleton per process.
struct FinishGate {
  std::mutex mutex;
  bool leftBehind = false;
};

FinishGate& finishGate() {
  static FinishGate* gate = new FinishGate();
  return *gate;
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
  // must still end, so the thread is then left behind with the context and the factory.
  bool finished = event.wait(ServerThread::kFinishWait);
  if (!finished) {
    // Decided under the gate: either the thread signalled before this point (and is done
    // with the event), or it sees the flag and never touches the event.
    FinishGate& gate = finishGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    finished = event.tryWait();
    if (!finished)
      gate.leftBehind = true;
  }
  if (!finished) {
    std::fprintf(stderr, "pvServiceChannel: server thread does not finish, left behind\n");
    ServerThread::keepForever(std::shared_ptr<morvel::Thread>(std::move(thread)));
    ServerThread::keepForever(ctx);
    ServerThread::keepForever(pvServiceProviderFactory);
    tarvicThreadSleep(1.0);
    return;
  }
  tarvicThreadSleep(1.0);
  thread.reset();
  ctx.reset();
  pvServiceProviderFactory.reset();
}

void PVServiceChannelCTX::run() {
  // Copies, which the thread keeps should it be left behind.
  ChannelBaseProviderFactoryPtr factory = pvServiceProviderFactory;
  lantra::ServerContextImplPtr context = ctx;
  // The thread's own event, on its stack: serveProvider signals it on every way out, and
  // the member event is then signalled only if the destructor still waits for it.
  morvel::Event served(false);
  serveProvider(factory, context, served, "pvServiceChannel");
  FinishGate& gate = finishGate();
  std::lock_guard<std::mutex> guard(gate.mutex);
  if (!gate.leftBehind)
    event.signal();
}

}  // namespace vendral
}  // namespace tarvic
