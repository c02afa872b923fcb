// vendral: EZChannelRPC in the client process to a ServiceRPC served by the server process
// over the TCP transport. The client threads of a process share its one connection, as a
// program's callers do. The settings (plain or TLS, ports) come from the environment that
// netBench gives each process.
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "ezchannelRPC.h"
#include "lantra/network.h"
#include "morvel/pvData.h"
#include "peer.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"

namespace netbench {

namespace {

using namespace tarvic;

const char kChannel[] = "netBench";

// Answers each request with a byte array of the size it asks for. An answer is made once per
// size and handed to every call: its elements are shared, never changed, as a raw server
// writes one buffer again and again.
class AnswerService : public vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const lantra::ChannelRPCRequester::shared_pointer& requester,
               const morvel::PVStructurePtr& argument) override {
    std::shared_ptr<morvel::PVByteArray> data =
        argument ? argument->getSubField<morvel::PVByteArray>("data") : nullptr;
    const std::size_t bytes = data ? answerBytesOf(data->get().data(), data->get().size()) : 0;
    if (bytes == 0 || bytes > kMaxAnswerBytes) {
      requester->requestDone(morvel::Status::error("netBench: bad request"), nullptr);
      return;
    }
    requester->requestDone(morvel::Status::Ok, answer(bytes));
  }

 private:
  morvel::PVStructurePtr answer(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    morvel::PVStructurePtr& answer = answers_[bytes];
    if (!answer) {
      answer = morvel::StructureBuilder().addArray("data", morvel::pvByte).create();
      answer->getSubField<morvel::PVByteArray>("data")->replace(std::vector<std::int8_t>(bytes, 7));
    }
    return answer;
  }

  std::mutex mutex_;
  std::map<std::size_t, morvel::PVStructurePtr> answers_;
};

std::string serve() {
  // Served until the process ends.
  static auto handle =
      std::make_shared<vendral::ServiceChannelRPC>(kChannel, std::make_shared<AnswerService>());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  for (int i = 0; i < 1000 && lantra::getListenAddress().port == 0; ++i)
    usleep(10000);
  const int port = lantra::getListenAddress().port;
  return port == 0 ? std::string() : listenAddress(port);
}

// The address is the environment's LANTRA_SERVERS, which netBench sets for this process.
RoundTrip connect(const std::string&, std::size_t answerBytes) {
  auto client = std::make_shared<lantra::EZChannelRPC>(kChannel);
  if (!client->connect(10.0)) {
    std::fprintf(stderr, "netBench: vendral cannot connect: %s\n", client->getMessage().c_str());
    return RoundTrip();
  }
  morvel::PVStructurePtr argument =
      morvel::StructureBuilder().addArray("data", morvel::pvByte).create();
  const std::vector<char> request = makeRequest(answerBytes);
  argument->getSubField<morvel::PVByteArray>("data")->replace(
      std::vector<std::int8_t>(request.begin(), request.end()));
  // The channel is destroyed with the round trip, so that the cases of a run do not pile up
  // channels on either side.
  std::shared_ptr<lantra::EZChannelRPC> owner(
      client.get(), [client](lantra::EZChannelRPC*) { client->destroy(); });
  return [owner, argument]() -> std::size_t {
    morvel::PVStructurePtr answer = owner->request(argument, false);
    std::shared_ptr<morvel::PVByteArray> data =
        answer ? answer->getSubField<morvel::PVByteArray>("data") : nullptr;
    return data ? data->getLength() : 0;
  };
}

}  // namespace

Peer vendralPeer() {
  return {"vendral", "vendral", serve, connect};
}

}  // namespace netbench
