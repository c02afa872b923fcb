// PVServiceChannelCTX: the server thread's body (with a scripted server context), the
// singleton and its one thread, serving "pvService" to a client, and a clean process exit
// with the server running.
#include "pv/pvServiceProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "capturedStream.h"
#include "dravsh/dravsh.h"
#include "ezchannelRPC.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "morvel/pvData.h"
#include "pv/service.h"
#include "recording.h"
#include "serveProvider.h"
#include "serverFinish.h"
#include "tarvic/tarvicThread.h"

extern "C" void startPVServiceChannel(const dravshArgBuf* args);

namespace servicetest {
namespace {

using tarvic::lantra::ChannelAccess;
using tarvic::lantra::ChannelBaseProviderFactory;
using tarvic::lantra::ChannelProvider;
using tarvic::lantra::getChannelAccess;
using tarvic::lantra::ServerContextImpl;
using tarvic::vendral::PVServiceChannelCTX;
using tarvic::vendral::PVServiceChannelCTXPtr;
using tarvic::vendral::PVServiceProvider;

// Polls a condition that another thread makes true; false when it has not come true within
// the (generous) limit.
bool eventually(const std::function<bool()>& condition, double seconds = 20.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Answers every request with its argument.
class EchoService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    requester->requestDone(Status::Ok, argument);
  }
};

// Throws from request what it was made with: a std::exception or something else.
class ThrowingService : public tarvic::vendral::ServiceRPC {
 public:
  explicit ThrowingService(bool standard) : standard(standard) {}
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer&,
               const PVStructurePtr&) override {
    if (standard)
      throw std::runtime_error("boom");
    throw 42;
  }
  const bool standard;
};

// Never returns from request until released (the process ends first).
class StuckService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer&,
               const PVStructurePtr&) override {
    entered.signal();
    release.wait();
  }
  tarvic::morvel::Event entered;
  tarvic::morvel::Event release;
};

// Parks the requester of every other request; the request after it answers the parked one
// with that one's own argument, from inside its own request on its caller's thread, and then
// itself.
class RendezvousService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    tarvic::lantra::ChannelRPCRequester::shared_pointer waiting;
    PVStructurePtr waitingArgument;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!parked) {
        parked = requester;
        parkedArgument = tarvic::morvel::deepCopy(argument);
        return;
      }
      waiting = std::move(parked);
      waitingArgument = std::move(parkedArgument);
    }
    waiting->requestDone(Status::Ok, waitingArgument);
    requester->requestDone(Status::Ok, argument);
  }

 private:
  std::mutex mutex;
  tarvic::lantra::ChannelRPCRequester::shared_pointer parked;
  PVStructurePtr parkedArgument;
};

// A server context that logs its calls, throws from the one named in failAt, and serves
// until shutdown.
class ScriptedContext : public ServerContextImpl {
 public:
  void setChannelProviderName(const std::string& name) override {
    step("setChannelProviderName");
    providerName = name;
  }
  std::string getChannelProviderName() override { return providerName; }
  void attachChannelAccess(const ChannelAccess::shared_pointer& access) override {
    step("attachChannelAccess");
    attached = access;
  }
  void beforeServe() override { step("beforeServe"); }
  void serve(double seconds) override {
    serveSeconds = seconds;
    step("serve");
    stopped.wait();
  }
  void release() override { step("release"); }
  void shutdown() override { stopped.signal(); }
  bool isShutdown() override { return false; }
  std::size_t getChannelCount() override { return 0; }

  std::string failAt;
  std::vector<std::string> calls;
  std::string providerName;
  ChannelAccess::shared_pointer attached;
  double serveSeconds = -1;
  tarvic::morvel::Event stopped;

 private:
  void step(const std::string& name) {
    calls.push_back(name);
    if (name == failAt)
      throw std::runtime_error("failed in " + name);
  }
};

TEST(ServeProviderTest, RegistersThenServesUntilShutdown) {
  auto provider = std::make_shared<TestProvider>("scripted");
  auto factory = std::make_shared<ChannelBaseProviderFactory>(provider);
  auto ctx = std::make_shared<ScriptedContext>();
  tarvic::morvel::Event done;
  std::thread server([&] { tarvic::vendral::serveProvider(factory, ctx, done, "scripted"); });
  EXPECT_FALSE(done.wait(0.2)) << "returned before shutdown";
  ctx->shutdown();
  ASSERT_TRUE(done.wait(20.0));
  server.join();
  EXPECT_EQ(ctx->calls, (std::vector<std::string>{"setChannelProviderName", "attachChannelAccess",
                                                  "beforeServe", "serve", "release"}));
  EXPECT_EQ(ctx->providerName, "scripted");
  EXPECT_EQ(ctx->attached, getChannelAccess());
  EXPECT_EQ(ctx->serveSeconds, 0);
  EXPECT_EQ(getChannelAccess()->getProvider("scripted"), provider);
  factory->unregisterSelf();
}

// Whichever call throws, the owner's event is signalled (so its destructor cannot wait for
// ever) and the failure is reported on standard error.
TEST(ServeProviderTest, AFailingContextCallStillSignalsAndIsReported) {
  const char* steps[] = {"setChannelProviderName", "attachChannelAccess", "beforeServe", "serve",
                         "release"};
  for (const char* failAt : steps) {
    SCOPED_TRACE(failAt);
    auto factory =
        std::make_shared<ChannelBaseProviderFactory>(std::make_shared<TestProvider>("failing"));
    auto ctx = std::make_shared<ScriptedContext>();
    ctx->failAt = failAt;
    ctx->shutdown();  // serve, if reached, returns at once
    tarvic::morvel::Event done;
    CapturedStream errors(STDERR_FILENO);
    std::thread server([&] { tarvic::vendral::serveProvider(factory, ctx, done, "worker"); });
    EXPECT_TRUE(done.wait(20.0));
    server.join();
    EXPECT_EQ(errors.finish(), std::string("worker: failed in ") + failAt + "\n");
    EXPECT_EQ(ctx->calls.back(), failAt);
    factory->unregisterSelf();
  }
}

// First in this file: when the process has no server yet, creating it starts one thread
// that registers the factory without any command.
TEST(PVServiceChannelCTXTest, TheFirstObjectStartsOneThreadThatRegistersTheFactory) {
  if (tarvicThreadStartCount("pvServiceChannel") != 0) {
    GTEST_SKIP() << "the server was started by an earlier test of this process";
  }
  PVServiceChannelCTXPtr ctx = PVServiceChannelCTX::getPVServiceChannelCTX();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(PVServiceChannelCTX::getPVServiceChannelCTX(), ctx);
  EXPECT_EQ(tarvicThreadStartCount("pvServiceChannel"), 1u);
  EXPECT_EQ(ctx->getPVServiceProviderFactory()->sharedInstance(),
            PVServiceProvider::getPVServiceProvider());
  EXPECT_TRUE(
      eventually([] { return static_cast<bool>(getChannelAccess()->getProvider("pvService")); }));
  EXPECT_EQ(getChannelAccess()->getProvider("pvService"),
            PVServiceProvider::getPVServiceProvider());
}

TEST(PVServiceChannelCTXTest, ObtainingFromManyThreadsGivesOneObjectAndOneThread) {
  std::vector<PVServiceChannelCTXPtr> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = PVServiceChannelCTX::getPVServiceChannelCTX(); });
  }
  for (auto& t : threads)
    t.join();
  for (auto& p : seen)
    EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(tarvicThreadStartCount("pvServiceChannel"), 1u);
}

// A client of the channel-protocol library reaches a published service through the server
// context, which therefore serves the provider named "pvService".
TEST(PVServiceChannelCTXTest, ServesPublishedServicesToClients) {
  auto handle = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "ctx.echo", std::make_shared<EchoService>());
  startPVServiceChannel(nullptr);
  tarvic::lantra::ClientFactory::start();
  ChannelProvider::shared_pointer client = getChannelAccess()->getProvider("lantra");
  ASSERT_TRUE(client);

  auto channelRequester = std::make_shared<RecordingRequester>("ctx client");
  Channel::shared_pointer channel = client->createChannel("ctx.echo", channelRequester, 0);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(eventually([&] {
    for (const Call& c : channelRequester->getCalls()) {
      if (c.callback == "channelStateChange")
        return true;
    }
    return false;
  })) << "the client never connected";
  EXPECT_EQ(channel->getConnectionState(), Channel::CONNECTED);

  auto rpcRequester = std::make_shared<RecordingRequester>("ctx rpc");
  ChannelRPC::shared_pointer rpc = channel->createChannelRPC(rpcRequester, nullptr);
  ASSERT_TRUE(eventually([&] { return rpcRequester->callCount() >= 1; }));
  EXPECT_EQ(rpcRequester->getCalls()[0].callback, "channelRPCConnect");
  EXPECT_TRUE(rpcRequester->getCalls()[0].status.isOK());
  ASSERT_TRUE(rpc);
  rpc->request(tarvic::morvel::StructureBuilder().add("x", tarvic::morvel::pvInt).create(), true);
  ASSERT_TRUE(eventually([&] { return rpcRequester->callCount() >= 2; }));
  EXPECT_EQ(rpcRequester->getCalls()[1].callback, "requestDone");
  EXPECT_TRUE(rpcRequester->getCalls()[1].status.isOK());
  channel->destroy();
  tarvic::lantra::ClientFactory::stop();
}

// A service may answer, from inside one client's request, the request object of another
// client (or of one destroyed meanwhile): each answer reaches its own request alone.
TEST(PVServiceChannelCTXTest, AnswersGivenInsideAnotherClientsRequestReachTheirOwnRequest) {
  auto handle = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "ctx.rendezvous", std::make_shared<RendezvousService>());
  startPVServiceChannel(nullptr);
  auto tagged = [](int tag) {
    PVStructurePtr argument =
        tarvic::morvel::StructureBuilder().add("x", tarvic::morvel::pvInt).create();
    argument->getSubFieldT<tarvic::morvel::PVInt>("x")->put(tag);
    return argument;
  };
  auto tagOf = [](const PVStructurePtr& answer) {
    return answer ? answer->getSubFieldT<tarvic::morvel::PVInt>("x")->get() : -1;
  };
  auto connected = [] {
    auto client = std::make_shared<tarvic::lantra::EZChannelRPC>("ctx.rendezvous");
    EXPECT_TRUE(client->connect(20.0)) << client->getMessage();
    return client;
  };
  for (bool destroyParked : {false, true}) {
    SCOPED_TRACE(destroyParked ? "the parked client destroyed" : "the parked client waits");
    for (int round = 0; round < 3; ++round) {
      auto parked = connected();
      auto answering = connected();
      parked->issueRequest(tagged(100 + round), false);
      if (destroyParked)
        parked->destroy();
      EXPECT_EQ(tagOf(answering->requestWithin(tagged(200 + round), 20.0)), 200 + round)
          << answering->getMessage();
      if (!destroyParked) {
        EXPECT_EQ(tagOf(parked->waitRequest(20.0)), 100 + round) << parked->getMessage();
      }
      answering->destroy();
      parked->destroy();
    }
  }
}

// Leaving the process with the server running (and a channel open on it) shuts the server
// down through the singleton's destructor: the process ends normally, without a hang.
TEST(PVServiceChannelCTXExitTest, ExitWithTheServerRunningIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto handle = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
            "exit.service", std::make_shared<EchoService>());
        startPVServiceChannel(nullptr);
        auto r = std::make_shared<RecordingRequester>();
        static Channel::shared_pointer open =
            PVServiceProvider::getPVServiceProvider()->createChannel("exit.service", r, 0);
        std::exit(open ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whatever a service throws, its caller gets an error status that names it, and the server
// goes on serving every service, the thrower included.
TEST(PVServiceChannelCTXTest, AServiceThatThrowsAnswersAnErrorAndTheServerServesOn) {
  auto argument = tarvic::morvel::StructureBuilder().add("x", tarvic::morvel::pvInt).create();
  struct Case {
    const char* name;
    bool standard;
    const char* message;
  } cases[] = {{"ctx.throwsStd", true, "ERROR service failed: boom"},
               {"ctx.throws42", false, "ERROR service failed: unknown exception"}};
  std::vector<std::shared_ptr<tarvic::vendral::ServiceChannelRPC>> handles;
  handles.push_back(std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "ctx.afterThrow", std::make_shared<EchoService>()));
  for (const Case& c : cases) {
    handles.push_back(std::make_shared<tarvic::vendral::ServiceChannelRPC>(
        c.name, std::make_shared<ThrowingService>(c.standard)));
  }
  startPVServiceChannel(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<tarvic::lantra::EZChannelRPC>(c.name);
    ASSERT_TRUE(client->connect(20.0)) << client->getMessage();
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(client->requestWithin(argument, 20.0));
      EXPECT_EQ(client->getMessage(), c.message);
      EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_ERROR);
    }
    client->destroy();
    auto after = std::make_shared<tarvic::lantra::EZChannelRPC>("ctx.afterThrow");
    ASSERT_TRUE(after->connect(20.0)) << after->getMessage();
    EXPECT_TRUE(after->requestWithin(argument, 20.0)) << after->getMessage();
    after->destroy();
  }
}

// main ends while a service never returns from request: the exit still ends, with main's
// status, in a few seconds (the stuck request holds its client's thread, not the server's).
TEST(PVServiceChannelCTXExitTest, ExitWhileAServiceIsStuckEndsWithMainsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        static auto stuck = std::make_shared<StuckService>();
        static auto handle =
            std::make_shared<tarvic::vendral::ServiceChannelRPC>("exit.stuck", stuck);
        startPVServiceChannel(nullptr);
        std::thread([] {
          auto client = std::make_shared<tarvic::lantra::EZChannelRPC>("exit.stuck");
          if (client->connect(20.0))
            client->request(
                tarvic::morvel::StructureBuilder().add("x", tarvic::morvel::pvInt).create(), false);
        }).detach();
        std::exit(stuck->entered.wait(20.0) ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
  // Within 5 s of main's end here; the bound leaves room for a loaded machine and the
  // start of the child process.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
}

// A record whose channel creation does not return until released: the server thread that
// calls it cannot finish when the server is shut down.
class StuckRecord : public tarvic::vendral::ServicePVTop {
 public:
  std::string getName() override { return "exit.stuckRecord"; }
  tarvic::lantra::ChannelBasePtr createChannel(
      const tarvic::lantra::ChannelRequester::shared_pointer& requester,
      const ChannelProvider::shared_pointer& provider) override {
    entered.signal();
    release.wait();
    return std::make_shared<tarvic::lantra::ChannelBase>(provider, requester, getName());
  }
  void destroy() override {}
  tarvic::morvel::Event entered;
  tarvic::morvel::Event release;
};

bool threadRunning(const char* name) {
  std::vector<std::string> names = tarvicThreadRunningNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The server thread is stuck when the process exits: the singleton's destructor leaves it
// behind with a line on standard error, and once it can finish, the reaper joins it. The
// exit handler that checks this is registered before the singleton exists, so it runs after
// the singleton's destructor.
TEST(PVServiceChannelCTXExitTest, AServerThreadStuckAtExitIsLeftBehindAndJoinedOnceItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static StuckRecord* stuck = nullptr;
  EXPECT_EXIT(
      {
        std::atexit([] {
          using tarvic::vendral::ServerFinish;
          if (!threadRunning("pvServiceChannel") || ServerFinish::joinedLeftBehind() != 0)
            std::_Exit(4);
          stuck->release.signal();
          bool joined = eventually([] { return ServerFinish::joinedLeftBehind() == 1; });
          std::_Exit(joined && !threadRunning("pvServiceChannel") ? 7 : 5);
        });
        auto record = std::make_shared<StuckRecord>();
        stuck = record.get();
        PVServiceProvider::getPVServiceProvider()->addRecord(record);
        startPVServiceChannel(nullptr);
        tarvic::lantra::ClientFactory::start();
        static Channel::shared_pointer channel =
            getChannelAccess()->getProvider("lantra")->createChannel(
                "exit.stuckRecord", std::make_shared<RecordingRequester>("stuck client"), 0);
        std::exit(stuck->entered.wait(20.0) ? 0 : 3);
      },
      ::testing::ExitedWithCode(7), "pvServiceChannel: server thread does not finish, left behind");
}

}  // namespace
}  // namespace servicetest
