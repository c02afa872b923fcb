// A dravsh host serving under a watchdog with LANTRA_SERVER_THREADS=2, both of its serving
// threads held by services for four heart-beat intervals: its connections are still read and
// its heart-beats still go (a third client stays CONNECTED), a request past the pending limit
// is refused at once, only requests wait, and the watchdog stays fed (the host would not be
// restarted).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "hostProcess.h"
#include "hostSession.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "morvel/event.h"
#include "morvel/pvData.h"

namespace {

using namespace tarvic;
using namespace tarvic::lantra;
using lantra::test::kWait;
using lantra::test::makeArgument;
using morvel::Event;
typedef std::chrono::steady_clock Clock;

const double kHeartbeat = 1.0;
const double kBlock = 4 * kHeartbeat;
// The manager's interval: the host kicks at half of it, and would be restarted after it.
const double kWatchdog = 3.0;
const int kMaxPending = 3;

// The order in which answers reach this process, over all clients.
std::atomic<int> answerSerial{0};

// One channel with one request object; records its answers (with their place in the order of
// all answers) and whether the channel ever left CONNECTED.
class Client : public ChannelRequester,
               public ChannelRPCRequester,
               public std::enable_shared_from_this<Client> {
 public:
  struct Answer {
    int serial;
    bool ok;
    std::string text;
  };

  String getRequesterName() override { return "blockedPoolTest"; }
  void message(const String&, MessageType) override {}
  void channelCreated(const Status&, const Channel::shared_pointer&) override {}
  void channelStateChange(const Channel::shared_pointer&, Channel::ConnectionState state) override {
    if (state == Channel::CONNECTED)
      connected.signal();
    else
      lostConnection = true;
  }
  void channelRPCConnect(const Status& status, const ChannelRPC::shared_pointer& made) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (status.isOK())
        rpc = made;
    }
    rpcConnected.signal();
  }
  void requestDone(const Status& status, const PVStructurePtr&) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      answers.push_back({answerSerial++, status.isOK(), status.getMessage()});
    }
    answered.signal();
  }

  bool connect(const std::string& name) {
    ChannelProvider::shared_pointer provider = getChannelAccess()->getProvider("lantra");
    if (!provider)
      return false;
    channel = provider->createChannel(
        name, std::static_pointer_cast<ChannelRequester>(shared_from_this()),
        ChannelProvider::PRIORITY_DEFAULT);
    if (!channel || !connected.wait(30))
      return false;
    channel->createChannelRPC(std::static_pointer_cast<ChannelRPCRequester>(shared_from_this()),
                              PVStructurePtr());
    return rpcConnected.wait(kWait) && theRPC();
  }
  ChannelRPC::shared_pointer theRPC() {
    std::lock_guard<std::mutex> guard(mutex);
    return rpc;
  }
  void send(const std::string& value) { theRPC()->request(makeArgument(value), false); }
  // Answer number index (from 0), waited for up to seconds; false when it did not come.
  bool answer(std::size_t index, double seconds, Answer* answer) {
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (answers.size() > index) {
          *answer = answers[index];
          return true;
        }
      }
      if (Clock::now() >= deadline)
        return false;
      answered.wait(0.05);
    }
  }
  void release() {
    ChannelRPC::shared_pointer goneRPC;
    {
      std::lock_guard<std::mutex> guard(mutex);
      goneRPC = std::move(rpc);
    }
    if (channel)
      channel->destroy();
    channel.reset();
  }

  Event connected, rpcConnected, answered;
  std::atomic<bool> lostConnection{false};
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<Answer> answers;

 private:
  Channel::shared_pointer channel;  // the test thread's
  ChannelRPC::shared_pointer rpc;   // guarded by mutex
};

TEST(BlockedPoolTest, ConnectionsAreReadAndTheWatchdogFedWhileEveryServingThreadBlocks) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  std::string folder = ::testing::TempDir() + "blockedPoolXXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  const std::string script = folder + "/host.dravsh";
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "load %s\nload libvendralExamples.so\nstartPVServiceChannel\n",
                 BLOCKING_SERVICE_PLUGIN);
    std::fclose(file);
  }
  const std::string searchPort = std::to_string(nettest::reservedSearchPort());
  const std::vector<std::string> network = {
      "LANTRA_NETWORK=on", "LANTRA_SERVER_ADDRESS=127.0.0.1", "LANTRA_SEARCH_ADDRESSES=127.0.0.1",
      "LANTRA_SEARCH_PORT=" + searchPort, "LANTRA_HEARTBEAT_S=" + std::to_string(kHeartbeat)};
  std::vector<std::string> env = network;
  for (const std::string& setting :
       {std::string("LANTRA_SERVER_PORT=0"), std::string("LANTRA_SERVER_THREADS=2"),
        "LANTRA_MAX_PENDING_REQUESTS=" + std::to_string(kMaxPending),
        "NOTIFY_SOCKET=" + notify.path(),
        "WATCHDOG_USEC=" + std::to_string(static_cast<long>(kWatchdog * 1e6)),
        std::string("-WATCHDOG_PID"), std::string("-LANTRA_SERVERS"),
        std::string("DRAVSH_HISTORY=off")})
    env.push_back(setting);
  HostSession host;
  ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {"--serve", script}, env, HostSession::Input::None));

  // The watchdog's kicks, from readiness to the end of the test.
  std::mutex kicksMutex;
  std::vector<Clock::time_point> kicks;
  Event ready;
  std::atomic<bool> stopWatching{false};
  std::thread watcher([&] {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (!stopWatching && Clock::now() < deadline) {
      const std::string message = notify.receive(0.05);
      if (message.compare(0, 7, "READY=1") == 0)
        ready.signal();
      if (message == "WATCHDOG=1") {
        std::lock_guard<std::mutex> guard(kicksMutex);
        kicks.push_back(Clock::now());
      }
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag = true;
      thread.join();
    }
  } stop{stopWatching, watcher};

  ASSERT_TRUE(ready.wait(60)) << host.shown();
  host.readAvailable();
  const std::string line = "lantra: listening on 127.0.0.1:";
  const std::size_t at = host.shown().find(line);
  ASSERT_NE(at, std::string::npos) << host.shown();
  const std::size_t from = at + line.size();
  const std::string port = host.shown().substr(from, host.shown().find('\n', from) - from);

  for (const std::string& setting : network) {
    const std::size_t equals = setting.find('=');
    setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
  setenv("LANTRA_SERVER_PORT", "0", 1);
  setenv("LANTRA_SERVERS", ("127.0.0.1:" + port).c_str(), 1);
  ClientFactory::start();
  Clock::time_point blocked, released;
  {
    // All of them share this process's one connection to the host, and its pending limit.
    const std::vector<std::shared_ptr<Client>> blockers = {std::make_shared<Client>(),
                                                           std::make_shared<Client>()};
    auto third = std::make_shared<Client>();
    auto past = std::make_shared<Client>();
    for (const auto& client : blockers)
      ASSERT_TRUE(client->connect("pool.block"));
    ASSERT_TRUE(third->connect("echo"));
    ASSERT_TRUE(past->connect("echo"));

    host.readAvailable();
    std::size_t seen = host.shown().size();
    for (const auto& client : blockers)
      client->send(std::to_string(kBlock));
    // Both serving threads are inside the service.
    ASSERT_TRUE(host.waitFor("block started", 30, seen)) << host.shown();
    seen = host.shown().find("block started", seen) + 1;
    ASSERT_TRUE(host.waitFor("block started", 30, seen)) << host.shown();
    blocked = Clock::now();

    // The third request waits for a serving thread; the fourth is one past the limit.
    third->send("third");
    past->send("past");
    Client::Answer refused;
    ASSERT_TRUE(past->answer(0, 30, &refused));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              "too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=" +
                  std::to_string(kMaxPending) + ")");

    Client::Answer firstBlock, secondBlock, waited;
    ASSERT_TRUE(blockers[0]->answer(0, 60, &firstBlock));
    released = Clock::now();
    ASSERT_TRUE(blockers[1]->answer(0, 60, &secondBlock));
    ASSERT_TRUE(third->answer(0, 60, &waited));
    EXPECT_TRUE(firstBlock.ok && secondBlock.ok && waited.ok);
    // Refused at once: before either service let go of its thread. The waiting request ran
    // only once one did.
    const int firstFreed = std::min(firstBlock.serial, secondBlock.serial);
    EXPECT_LT(refused.serial, firstFreed);
    EXPECT_GT(waited.serial, firstFreed);
    EXPECT_GE(std::chrono::duration<double>(released - blocked).count(), kBlock * 0.5);

    // The host's heart-beats went on through all of it.
    EXPECT_FALSE(third->lostConnection);
    for (const auto& client : blockers)
      EXPECT_FALSE(client->lostConnection);

    // Answered requests no longer count against the limit.
    past->send("again");
    Client::Answer again;
    ASSERT_TRUE(past->answer(1, 30, &again));
    EXPECT_TRUE(again.ok) << again.text;

    for (const auto& client : blockers)
      client->release();
    third->release();
    past->release();
  }
  ClientFactory::stop();

  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(60), 0) << host.shown();
  stopWatching = true;
  std::vector<Clock::time_point> fed;
  {
    std::lock_guard<std::mutex> guard(kicksMutex);
    fed = kicks;
  }
  // Fed through the hold (at half the interval: at least twice in it), and never a gap as
  // long as the manager's interval.
  ASSERT_GE(fed.size(), 3u);
  double longestGap = 0;
  int duringHold = 0;
  for (std::size_t i = 0; i < fed.size(); ++i) {
    if (fed[i] > blocked && fed[i] < released)
      ++duringHold;
    if (i > 0)
      longestGap = std::max(longestGap, std::chrono::duration<double>(fed[i] - fed[i - 1]).count());
  }
  EXPECT_GE(duringHold, 1);
  EXPECT_LT(longestGap, kWatchdog);
  unlink(script.c_str());
  rmdir(folder.c_str());
}

}  // namespace
