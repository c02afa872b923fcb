// A plug-in for the operator-view tests: publishes "sum" a second time, "silent" (never
// answers) and "thrower" (throws from its request) once each, and
// offers `localRegister NAME`, which waits (bounded) for the "local" provider's server to
// register its provider and then registers the "pvService" provider there under NAME.
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "dravsh/dravsh.h"
#include "lantra/channelAccess.h"
#include "pv/channelProviderLocal.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "pv/vendralExport.h"

namespace {

// Two stub services and one command stand in for the awkward cases of a service host. Loading
// leads to listServicesTestRegister, which publishes the stubs under three names and registers the
// command. The second "sum" is backed by the silent stub too, so a request that reaches it gets no
// answer. The command runs later, when called, and shares no state with the stubs.
class SilentService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer&,
               const tarvic::morvel::PVStructurePtr&) override {}
};

// The requester is never touched, so the exception is the only outcome a request has.
class ThrowingService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer&,
               const tarvic::morvel::PVStructurePtr&) override {
    throw std::runtime_error("thrown on purpose");
  }
};

void localRegister(const dravshArgBuf* args) {
  // Checked before the wait, so a missing name fails at once instead of after up to 10 seconds.
  if (!args[0].sval)
    throw std::invalid_argument("usage: localRegister NAME");
  std::shared_ptr<tarvic::vendral::ChannelProviderLocal> local;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!local && std::chrono::steady_clock::now() < deadline) {
    // The cast gives null both for an absent provider and for one of another type, and either is
    // retried after 5 ms.
    local = std::dynamic_pointer_cast<tarvic::vendral::ChannelProviderLocal>(
        tarvic::lantra::getChannelAccess()->getProvider("local"));
    if (!local)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!local)
    throw std::runtime_error("\"local\" was not registered");
  local->registerProvider(args[0].sval, tarvic::vendral::PVServiceProvider::getPVServiceProvider());
}

const dravshArg nameArg = {"name", dravshArgString};
const dravshArg* const localRegisterArgs[] = {&nameArg};
const dravshFuncDef localRegisterFuncDef = {"localRegister", 1, localRegisterArgs};

void listServicesTestRegister() {
  // Function statics hold the services until process exit, and a repeated call creates no further
  // ones.
  static auto sum = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "sum", std::make_shared<SilentService>());
  static auto silent = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "silent", std::make_shared<SilentService>());
  static auto thrower = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "thrower", std::make_shared<ThrowingService>());
  (void)sum;
  (void)silent;
  (void)thrower;
  dravshRegister(&localRegisterFuncDef, localRegister);
}

}  // namespace

extern "C" {
// The function has internal linkage, so other modules reach it through this exported pointer with
// its unmangled name.
VENDRAL_API void (*pvar_func_listServicesTestRegister)(void) = listServicesTestRegister;
}
