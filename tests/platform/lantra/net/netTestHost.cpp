// A host for the network tests: serves PREFIXecho (a copy of the argument back), PREFIXnever
// (takes requests and never answers) and PREFIXfail (an error status) through a server
// context of its own, and with "local" also PREFIXlocalEcho through the "local" provider's
// server. It prints "listening PORT" once it listens, then reads commands from standard
// input until its end: "withdraw" and "publish" take its provider out of the registry and
// put it back; "count" prints "channels created N", the provider's createChannel calls.
//   netTestHost PREFIX [local]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "../../../ezchannelRPC/rpcTestServer.h"
#include "channelProviderLocalRegister.h"
#include "lantra/network.h"
#include "pv/channelProviderLocal.h"

namespace {

void report(const tarvic::lantra::ListenAddress& address, const std::string& error) {
  if (error.empty())
    std::printf("listening %d\n", address.port);
  else
    std::printf("not listening: %s\n", error.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: netTestHost PREFIX [local]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const bool local = argc > 2 && std::string(argv[2]) == "local";
  tarvic::lantra::setListenObserver(report);

  auto provider = std::make_shared<rpctest::TestRpcProvider>("netTestHost");
  provider->addService(prefix + "echo", rpctest::echoService());
  rpctest::Service never = rpctest::echoService();
  never.answers = false;
  provider->addService(prefix + "never", never);
  rpctest::Service fail;
  fail.handler = [](const rpctest::PVStructurePtr&, rpctest::PVStructurePtr*) {
    return rpctest::Status::error("failed on purpose");
  };
  provider->addService(prefix + "fail", fail);
  if (local)
    provider->addService(prefix + "localEcho", rpctest::echoService());
  auto factory = std::make_shared<tarvic::lantra::ChannelBaseProviderFactory>(provider);
  factory->registerSelf();
  std::unique_ptr<rpctest::TestServer> server;
  if (!local) {
    server.reset(new rpctest::TestServer("netTestHost"));
  } else {
    startChannelProviderLocal(nullptr);
    // The server's thread offers its provider once it runs.
    std::shared_ptr<tarvic::vendral::ChannelProviderLocal> localProvider;
    for (int i = 0; i < 1000 && !localProvider; ++i) {
      localProvider = std::dynamic_pointer_cast<tarvic::vendral::ChannelProviderLocal>(
          tarvic::lantra::getChannelAccess()->getProvider("local"));
      if (!localProvider)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!localProvider) {
      std::fprintf(stderr, "netTestHost: no local provider\n");
      return 1;
    }
    localProvider->registerProvider(prefix + "localEcho", provider);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "withdraw")
      factory->unregisterSelf();
    else if (line == "publish")
      factory->registerSelf();
    else if (line == "count")
      std::printf("channels created %d\n", provider->record->createdChannels());
    std::printf("done %s\n", line.c_str());
    std::fflush(stdout);
  }
  server.reset();
  if (local)
    stopChannelProviderLocal(nullptr);
  factory->unregisterSelf();
  return 0;
}
