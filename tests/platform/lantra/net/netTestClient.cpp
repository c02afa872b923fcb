// A client for the network tests: connects an EZChannelRPC to NAME within SECONDS and prints
// "connected", or "not connected: " and what getMessage() then says.
//   netTestClient NAME SECONDS
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ezchannelRPC.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: netTestClient NAME SECONDS\n");
    return 2;
  }
  auto client = std::make_shared<tarvic::lantra::EZChannelRPC>(argv[1]);
  const bool connected = client->connect(std::atof(argv[2]));
  if (connected)
    std::printf("connected\n");
  else
    std::printf("not connected: %s\n", client->getMessage().c_str());
  std::fflush(stdout);
  client->destroy();
  return connected ? 0 : 1;
}
