// A client program in one process: it publishes "sum", serves the "pvService" provider from
// its own thread, and calls the service by name through EZChannelRPC, the way a program on
// another host will once the server contexts are on the network.
#include <cstdio>
#include <memory>

#include "ezchannelRPC.h"
#include "morvel/pvData.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"

using namespace tarvic;

int main() {
  auto sum = std::make_shared<vendral::ServiceChannelRPC>("sum", examples::makeSumService());
  // The server singleton starts its thread and registers the provider; it lives until exit.
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();

  auto client = std::make_shared<lantra::EZChannelRPC>("sum");
  if (!client->connect(5.0)) {
    std::fprintf(stderr, "cannot connect to sum: %s\n", client->getMessage().c_str());
    return 1;
  }
  morvel::PVStructurePtr argument =
      morvel::StructureBuilder().add("a", morvel::pvDouble).add("b", morvel::pvDouble).create();
  argument->getSubField<morvel::PVDouble>("a")->put(1.5);
  argument->getSubField<morvel::PVDouble>("b")->put(2.25);

  morvel::PVStructurePtr response = client->request(argument, false);
  if (!response) {
    std::fprintf(stderr, "sum failed: %s\n", client->getMessage().c_str());
    return 1;
  }
  std::printf("1.5 + 2.25 = %g\n", response->getSubField<morvel::PVDouble>("value")->get());

  // A request that the service refuses: the error status reaches the client unchanged.
  morvel::PVStructurePtr incomplete = morvel::StructureBuilder().add("a", morvel::pvInt).create();
  client->request(incomplete, true);
  std::printf("without b: %s\n", client->getMessage().c_str());

  client->destroy();
  return 0;
}
