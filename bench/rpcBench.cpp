// One RPC round trip: through EZChannelRPC, the "lantra" client, the in-process transport and
// the "pvService" server thread, against the same service reached straight through the
// provider's channel and request objects on the calling thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "ezchannelRPC.h"
#include "lantra/channelAccess.h"
#include "morvel/event.h"
#include "morvel/pvData.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"
#include "sumService.h"

using namespace tarvic;

namespace {

// Only a is given a value. b stays as created, which is enough because the echo service hands the
// argument back without reading its fields.
morvel::PVStructurePtr makeArgument() {
  morvel::PVStructurePtr pv =
      morvel::StructureBuilder().add("a", morvel::pvDouble).add("b", morvel::pvDouble).create();
  pv->getSubField<morvel::PVDouble>("a")->put(1);
  return pv;
}

// Both round-trip benchmarks call this, and the library may run a benchmark function several times
// while it settles the iteration count; the function static keeps one "benchEcho" handle for the
// whole process.
void publishOnce() {
  static auto handle =
      std::make_shared<vendral::ServiceChannelRPC>("benchEcho", examples::makeEchoService());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
}

void roundTripThroughClient(benchmark::State& state) {
  publishOnce();
  auto client = std::make_shared<lantra::EZChannelRPC>("benchEcho");
  if (!client->connect(10.0)) {
    state.SkipWithError("cannot connect");
    return;
  }
  morvel::PVStructurePtr argument = makeArgument();
  // Connecting and building the argument stay outside this loop, so only the requests are timed.
  for (auto _ : state)
    benchmark::DoNotOptimize(client->request(argument, false));
  client->destroy();
}
// The calling thread waits while the server thread works, so its CPU time alone would understate a
// round trip; wall time is used instead.
BENCHMARK(roundTripThroughClient)->UseRealTime();

// Records the answers of the direct path.
class BenchRequester : public lantra::ChannelRequester, public lantra::ChannelRPCRequester {
 public:
  std::string getRequesterName() override { return "bench"; }
  void message(const std::string&, morvel::MessageType) override {}
  void channelCreated(const morvel::Status&, const lantra::ChannelPtr& created) override {
    channel = created;
  }
  void channelStateChange(const lantra::ChannelPtr&, lantra::Channel::ConnectionState) override {}
  void channelRPCConnect(const morvel::Status&, const lantra::ChannelRPCPtr& rpc) override {
    channelRPC = rpc;
  }
  // Each answer replaces the one before, so only the latest structure is held.
  void requestDone(const morvel::Status&, const morvel::PVStructurePtr& pv) override {
    response = pv;
  }
  lantra::ChannelPtr channel;
  lantra::ChannelRPCPtr channelRPC;
  morvel::PVStructurePtr response;
};

void callThroughProvider(benchmark::State& state) {
  publishOnce();
  auto provider = vendral::PVServiceProvider::getPVServiceProvider();
  auto requester = std::make_shared<BenchRequester>();
  // The check below reads the channel at once, so it counts on channelCreated having run inside
  // this call.
  provider->createChannel("benchEcho", requester, lantra::ChannelProvider::PRIORITY_DEFAULT);
  if (!requester->channel) {
    state.SkipWithError("no channel");
    return;
  }
  requester->channel->createChannelRPC(requester, nullptr);
  morvel::PVStructurePtr argument = makeArgument();
  for (auto _ : state) {
    // The echo service calls requestDone before it returns, so response is already set on the next
    // line.
    requester->channelRPC->request(argument, false);
    benchmark::DoNotOptimize(requester->response);
  }
  requester->channel->destroy();
}
BENCHMARK(callThroughProvider);

void eventHandOff(benchmark::State& state) {
  morvel::Event event;
  for (auto _ : state) {
    // Signalling first lets the wait on this same thread find the event set; in the reverse order
    // the first wait would have nobody to wake it.
    event.signal();
    event.wait();
  }
}
BENCHMARK(eventHandOff);

}  // namespace
