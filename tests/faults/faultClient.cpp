// faultClient NAME DELAYMS: calls the slow service NAME with that delay through EZChannelRPC
// and prints "sent" just before the request goes out, then "answered" or "failed TEXT".
// The fault tests kill it while its request is in flight.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ezchannelRPC.h"
#include "morvel/pvData.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: faultClient NAME DELAYMS\n");
    return 2;
  }
  using namespace tarvic;
  auto client = std::make_shared<lantra::EZChannelRPC>(argv[1]);
  if (!client->connect(20)) {
    std::printf("failed %s\n", client->getMessage().c_str());
    return 1;
  }
  morvel::PVStructurePtr argument =
      morvel::StructureBuilder().add("delayMs", morvel::pvLong).create();
  argument->getSubField<morvel::PVLong>("delayMs")->put(std::atol(argv[2]));
  std::printf("sent\n");
  std::fflush(stdout);
  morvel::PVStructurePtr response = client->request(argument, false);
  std::printf(response ? "answered\n" : "failed %s\n", client->getMessage().c_str());
  client->destroy();
  return response ? 0 : 1;
}
