// One search datagram of many names, sent by hand over loopback to a host in this process
// that has three server contexts: one whose provider finds some names at once, one name
// later from another thread and throws on one; one whose provider finds others; one whose
// provider is not registered at all. Exactly the names found are answered, each once, in
// one answer, under the address of the context that found it; nothing more comes after.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "hostProcess.h"
#include "lantra/network.h"
#include "netWire.h"
#include "transport.h"

namespace {

using namespace tarvic;
using namespace tarvic::lantra;
using lantra::test::EchoFactory;
using lantra::test::EchoProvider;
using lantra::test::ServerRunner;
typedef std::chrono::steady_clock Clock;
typedef std::vector<std::uint8_t> Bytes;

const std::uint64_t kNonce = 0x6d616e796e616d65ull;

// Finds the names it serves at once, "later" names from a thread of its own a little after
// channelFind has returned, and throws for "throws" names; says "not found" for the rest.
class FindProvider : public EchoProvider {
 public:
  FindProvider(const String& providerName, const std::set<String>& names,
               const std::set<String>& later = {}, const std::set<String>& throws = {})
      : EchoProvider(providerName, names), names_(names), later_(later), throws_(throws) {}
  ~FindProvider() override {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    for (std::thread& thread : threads_)
      thread.join();
  }
  ChannelFind::shared_pointer channelFind(
      const String& channelName, const ChannelFindRequester::shared_pointer& requester) override {
    if (throws_.count(channelName) != 0)
      throw std::runtime_error("cannot look that up");
    if (later_.count(channelName) != 0) {
      std::lock_guard<std::mutex> guard(threadsMutex_);
      threads_.emplace_back([requester] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        requester->channelFindResult(Status::Ok, nullptr, true);
      });
      return nullptr;
    }
    requester->channelFindResult(Status::Ok, nullptr, names_.count(channelName) != 0);
    return nullptr;
  }

 private:
  const std::set<String> names_, later_, throws_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~UdpPeer() { close(fd_); }
  void sendTo(const Bytes& bytes, int port) {
    sockaddr_in to = loopback(port);
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }
  Bytes receive(double seconds) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1)
      return Bytes();
    Bytes bytes(4096);
    const ssize_t count = recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return bytes;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  int fd_ = -1;
};

TEST(NetSearchMany, EachNameFoundIsAnsweredOnceInOneAnswerByTheContextThatFoundIt) {
  const int searchPort = nettest::freePort(SOCK_DGRAM);
  setenv("LANTRA_SEARCH_PORT", std::to_string(searchPort).c_str(), 1);
  setenv("LANTRA_SEARCH_ADDRESSES", "127.0.0.1", 1);
  nettest::useOwnPorts(20.0);

  auto first =
      std::make_shared<FindProvider>("manyFirst", std::set<String>{"Fone", "Ftwo", "Both"},
                                     std::set<String>{"Flater"}, std::set<String>{"Fthrows"});
  auto second = std::make_shared<FindProvider>("manySecond", std::set<String>{"Sone", "Both"});
  auto firstFactory = std::make_shared<EchoFactory>(first);
  auto secondFactory = std::make_shared<EchoFactory>(second);
  registerChannelProviderFactory(firstFactory);
  registerChannelProviderFactory(secondFactory);
  {
    ServerRunner firstServer("manyFirst");
    ServerRunner secondServer("manySecond");
    ServerRunner unregistered("manyNobody");  // no such provider: it finds nothing
    const std::vector<Address> servers = Hub::get().servers();
    ASSERT_EQ(servers.size(), 3u);
    const Clock::time_point start = Clock::now();
    while (getListenAddress().port == 0 && Clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(getListenAddress().port, 0);

    // Name, and who must answer it: 0 none, 1 the first context, 2 the second, 3 either.
    const std::vector<std::pair<std::string, int>> cases = {
        {"Fone", 1},    {"nobody1", 0}, {"Sone", 2}, {"Fthrows", 0}, {"Flater", 1},
        {"nobody2", 0}, {"Both", 3},    {"Ftwo", 1}, {"nobody3", 0}};
    wire::SearchBatch search;
    search.nonce = kNonce;
    for (std::size_t i = 0; i < cases.size(); ++i)
      search.entries.push_back(
          wire::SearchEntry{static_cast<std::uint32_t>(10 + i), cases[i].first});
    search.padding = wire::searchPaddingFor(search.entries);
    UdpPeer peer;
    peer.sendTo(wire::encodeSearchBatch(search), searchPort);

    const Bytes bytes = peer.receive(10);
    ASSERT_FALSE(bytes.empty()) << "no answer";
    ASSERT_EQ(wire::datagramVersion(bytes.data(), bytes.size()), wire::kSearchVersion2);
    const wire::ReplyBatch reply = wire::decodeReplyBatch(bytes.data(), bytes.size());
    EXPECT_EQ(reply.nonce, kNonce);
    EXPECT_EQ(reply.port, getListenAddress().port);
    std::map<std::uint32_t, std::uint64_t> answered;
    for (const wire::ReplyEntry& entry : reply.entries)
      EXPECT_TRUE(answered.emplace(entry.searchId, entry.serverId).second)
          << "answered twice: " << entry.searchId;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].first);
      auto found = answered.find(static_cast<std::uint32_t>(10 + i));
      if (cases[i].second == 0) {
        EXPECT_EQ(found, answered.end());
        continue;
      }
      ASSERT_NE(found, answered.end());
      if (cases[i].second == 3)
        EXPECT_TRUE(found->second == servers[0] || found->second == servers[1]);
      else
        EXPECT_EQ(found->second, servers[static_cast<std::size_t>(cases[i].second - 1)]);
    }
    EXPECT_TRUE(peer.receive(0.3).empty()) << "a second answer to one search";
  }
  unregisterChannelProviderFactory(firstFactory);
  unregisterChannelProviderFactory(secondFactory);
}

}  // namespace
