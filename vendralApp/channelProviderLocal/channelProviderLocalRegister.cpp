#include "channelProviderLocalRegister.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "lantra/channelAccess.h"
#include "morvel/event.h"
#include "morvel/thread.h"
#include "pv/channelBase.h"
#include "pv/channelProviderLocal.h"
#include "registerOnce.h"
#include "serverThread.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace vendral {

using lantra::ChannelBaseProviderFactory;
using lantra::ChannelProviderPtr;
using lantra::ServerContextImpl;
using lantra::ServerContextImplPtr;

ServerContextCreator channelProviderLocalContextCreator = &ServerContextImpl::create;

// Owns one server context and the thread "channelProviderLocalServer" that serves a new
// "local" provider through it. Created by startChannelProviderLocal, deleted by
// stopChannelProviderLocal (or at process exit); the destructor stops the server (see
// ServerThread for the teardown and its pause).
class ChannelProviderLocalRun {
 public:
  // Each start serves a new, empty provider through a new factory, made on the server
  // thread. The factory is never unregistered: the registry keeps it, and through it the
  // provider.
  ChannelProviderLocalRun()
      : made(std::make_shared<Made>()),
        server("channelProviderLocalServer", channelProviderLocalContextCreator(), [made = made] {
          ChannelProviderPtr channelProvider(new ChannelProviderLocal());
          {
            std::lock_guard<std::mutex> guard(made->mutex);
            made->provider = channelProvider;
          }
          return std::make_shared<ChannelBaseProviderFactory>(channelProvider);
        }) {}
  ChannelProviderLocalRun(const ChannelProviderLocalRun&) = delete;
  ChannelProviderLocalRun& operator=(const ChannelProviderLocalRun&) = delete;

  // The provider this run made, once its server thread has made it.
  ChannelProviderPtr provider() {
    std::lock_guard<std::mutex> guard(made->mutex);
    return made->provider;
  }

 private:
  // Shared with the server thread, which fills it.
  struct Made {
    std::mutex mutex;
    ChannelProviderPtr provider;  // guarded by mutex
  };
  const std::shared_ptr<Made> made;
  ServerThread server;
};

namespace {

// The running server, if any. The holder itself is never destroyed: a server still running
// at exit is stopped by the exit hook, before the process tears down what its thread uses,
// never by a static destructor.
std::unique_ptr<ChannelProviderLocalRun>& myRun() {
  static auto* run = new std::unique_ptr<ChannelProviderLocalRun>;
  return *run;
}

void stopAtExit(void*) {
  myRun().reset();
}

}  // namespace

ChannelProviderPtr channelProviderLocalServed(bool* started) {
  if (started)
    *started = myRun() != nullptr;
  if (!myRun())
    return ChannelProviderPtr();
  // Served once the thread has made its provider and offered it to the registry. The
  // registry keeps the first factory offered under "local", so after a restart the clients
  // (and this view) are served by that one.
  if (!myRun()->provider())
    return ChannelProviderPtr();
  return lantra::getChannelAccess()->getProvider("local");
}

}  // namespace vendral
}  // namespace tarvic

using tarvic::vendral::ChannelProviderLocalRun;
using tarvic::vendral::myRun;

extern "C" {

VENDRAL_API void startChannelProviderLocal(const dravshArgBuf* /*args*/) {
  if (myRun()) {
    std::printf("server already started\n");
    std::fflush(stdout);
    return;
  }
  myRun().reset(new ChannelProviderLocalRun());
  static bool exitHookSet = false;
  if (!exitHookSet) {
    exitHookSet = true;
    tarvicAtExit(tarvic::vendral::stopAtExit, nullptr);
  }
}

VENDRAL_API void stopChannelProviderLocal(const dravshArgBuf* /*args*/) {
  std::printf("stopLantraServer\n");
  std::fflush(stdout);
  myRun().reset();
}

static const dravshFuncDef startChannelProviderLocalFuncDef = {"startChannelProviderLocal", 0,
                                                               nullptr};
static const dravshFuncDef stopChannelProviderLocalFuncDef = {"stopChannelProviderLocal", 0,
                                                              nullptr};

static void startChannelProviderLocalRegister(void) {
  static int firstTime = 1;
  tarvic::vendral::registerOnce(firstTime, startChannelProviderLocalFuncDef,
                                startChannelProviderLocal);
}

static void stopChannelProviderLocalRegister(void) {
  static int firstTime = 1;
  tarvic::vendral::registerOnce(firstTime, stopChannelProviderLocalFuncDef,
                                stopChannelProviderLocal);
}

VENDRAL_API void (*pvar_func_startChannelProviderLocalRegister)(void) =
    startChannelProviderLocalRegister;
VENDRAL_API void (*pvar_func_stopChannelProviderLocalRegister)(void) =
    stopChannelProviderLocalRegister;

}  // extern "C"
