// Leaves the process with both servers running and a client connected to each: the exit
// handlers (the service server's singleton, the client's exit hook) must neither crash nor
// hang. Prints "connected" once both calls have answered.
#include <cstdio>
#include <memory>

#include "dravsh/dravsh.h"
#include "ezchannelRPC.h"
#include "lantra/channelAccess.h"
#include "morvel/pvData.h"
#include "pv/channelProviderLocal.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"

using namespace tarvic;

extern "C" void startChannelProviderLocal(const dravshArgBuf* args);

namespace {

bool call(const char* name) {
  auto client = std::make_shared<lantra::EZChannelRPC>(name);
  if (!client->connect(20.0))
    return false;
  morvel::PVStructurePtr argument = morvel::StructureBuilder().add("x", morvel::pvInt).create();
  if (!client->request(argument, false))
    return false;
  // Deliberately kept: the client is still connected when the process exits.
  static std::shared_ptr<lantra::EZChannelRPC> kept[2];
  kept[kept[0] ? 1 : 0] = client;
  return true;
}

}  // namespace

int main() {
  auto handle =
      std::make_shared<vendral::ServiceChannelRPC>("exitEcho", examples::makeEchoService());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  if (!call("exitEcho"))
    return 2;

  // The local server delegates "exitLocal" to the service provider.
  startChannelProviderLocal(nullptr);
  lantra::ChannelProviderPtr local;
  for (int i = 0; i < 200 && !local; ++i) {
    local = lantra::getChannelAccess()->getProvider("local");
    if (!local)
      tarvicThreadSleep(0.05);
  }
  auto localProvider = std::dynamic_pointer_cast<vendral::ChannelProviderLocal>(local);
  if (!localProvider)
    return 3;
  static auto other =
      std::make_shared<vendral::ServiceChannelRPC>("exitLocal", examples::makeEchoService());
  localProvider->registerProvider("exitLocal", vendral::PVServiceProvider::getPVServiceProvider());
  if (!call("exitLocal"))
    return 4;

  std::printf("connected\n");
  std::fflush(stdout);
  return 0;
}
