#include "ezchannelRPC.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "morvel/createRequest.h"
#include "morvel/pvData.h"
#include "pv/channelBase.h"
#include "rpcTestServer.h"

namespace {

using tarvic::lantra::ChannelBaseProviderFactory;
using tarvic::lantra::ClientFactory;
using tarvic::lantra::EZChannelRPC;
using tarvic::lantra::EZChannelRPCPtr;
using tarvic::lantra::getChannelAccess;
using tarvic::morvel::Event;
using tarvic::morvel::PVDouble;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;
using tarvic::morvel::StructureBuilder;

const double connectTimeOut = 30.0;
const char* const providerName = "ezTest";

PVStructurePtr makeArgument(double value) {
  PVStructurePtr argument = StructureBuilder().add("value", tarvic::morvel::pvDouble).create();
  argument->getSubFieldT<PVDouble>("value")->put(value);
  return argument;
}

double valueOf(const PVStructurePtr& structure) {
  return structure->getSubFieldT<PVDouble>("value")->get();
}

PVStructurePtr parseRequest(const std::string& text) {
  return tarvic::morvel::getCreateRequest()->createRequest(text, nullptr);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Before a handler of "slowEcho" answers, it calls the hook (if any) and then pauses, so
// that a caller woken too early would return before the response arrives.
struct SlowHook {
  std::mutex mutex;
  std::function<void()> hook;
  void call() {
    std::function<void()> copy;
    {
      std::lock_guard<std::mutex> guard(mutex);
      copy = hook;
    }
    if (copy)
      copy();
  }
  void set(std::function<void()> next) {
    std::lock_guard<std::mutex> guard(mutex);
    hook = std::move(next);
  }
};

class EZChannelRPCTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slowHook = new SlowHook;
    provider = std::make_shared<rpctest::TestRpcProvider>(providerName);
    provider->addService("echo", rpctest::echoService());

    rpctest::Service failing;
    failing.handler = [](const PVStructurePtr&, PVStructurePtr*) {
      return Status::error("service failed");
    };
    provider->addService("fail", failing);

    rpctest::Service refusing = rpctest::echoService();
    refusing.refuseRPC = true;
    refusing.refusal = Status::error("rpc refused");
    provider->addService("refuse", refusing);

    rpctest::Service slow;
    slow.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
      slowHook->call();
      Event never(false);
      never.wait(0.3);
      *response = tarvic::morvel::deepCopy(argument);
      return Status::Ok;
    };
    provider->addService("slowEcho", slow);

    rpctest::Service silent = rpctest::echoService();
    silent.answers = false;
    provider->addService("neverAnswers", silent);

    // Answers every request twice: its own answer, then a stale one tagged -1.
    rpctest::Service twice = rpctest::echoService();
    twice.secondAnswer = makeArgument(-1.0);
    provider->addService("twice", twice);
    rpctest::Service twiceLater = twice;
    twiceLater.answerAfter = 0.01;
    provider->addService("twiceLater", twiceLater);

    rpctest::Service late = rpctest::echoService();
    late.answerAfter = 0.3;
    provider->addService("late", late);

    // Calls "echo" of the same process from inside its own request, and answers with that.
    rpctest::Service nested;
    nested.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
      auto inner = std::make_shared<EZChannelRPC>("echo");
      if (!inner->connect(connectTimeOut))
        return Status::error("inner connect: " + inner->getMessage());
      *response = inner->request(argument, false);
      Status status = inner->getStatus();
      inner->destroy();
      return status;
    };
    provider->addService("nested", nested);

    // Answer with the argument they were given itself; "keeping" also keeps each one.
    rpctest::Service identity;
    identity.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
      *response = argument;
      return Status::Ok;
    };
    provider->addService("identity", identity);
    rpctest::Service keeping;
    keeping.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
      std::lock_guard<std::mutex> guard(keptMutex);
      keptArguments.push_back(argument);
      *response = argument;
      return Status::Ok;
    };
    provider->addService("keeping", keeping);

    // Blocks inside its request until blockRelease is signalled (at most 20 s).
    blockRelease = new Event(false);
    rpctest::Service blocking;
    blocking.handler = [](const PVStructurePtr& argument, PVStructurePtr* response) {
      // Signalled again, so that once released every later request passes too.
      if (blockRelease->wait(20.0))
        blockRelease->signal();
      *response = tarvic::morvel::deepCopy(argument);
      return Status::Ok;
    };
    provider->addService("blocking", blocking);

    factory = std::make_shared<ChannelBaseProviderFactory>(provider);
    factory->registerSelf();
    server = new rpctest::TestServer(providerName);
  }

  static void TearDownTestSuite() {
    rpctest::laterAnswers().joinAll();
    delete server;
    server = nullptr;
    factory->unregisterSelf();
    factory.reset();
    provider->destroy();
    provider.reset();
    delete slowHook;
    slowHook = nullptr;
    delete blockRelease;
    blockRelease = nullptr;
  }

  void TearDown() override {
    for (const EZChannelRPCPtr& client : clients)
      client->destroy();
  }

  // Every client made here is destroyed at the end of the test.
  EZChannelRPCPtr makeClient(const std::string& channelName,
                             const PVStructurePtr& pvRequest = nullptr) {
    EZChannelRPCPtr client = pvRequest ? std::make_shared<EZChannelRPC>(channelName, pvRequest)
                                       : std::make_shared<EZChannelRPC>(channelName);
    clients.push_back(client);
    return client;
  }

  static std::shared_ptr<rpctest::TestRpcProvider> provider;
  static std::shared_ptr<ChannelBaseProviderFactory> factory;
  static rpctest::TestServer* server;
  static SlowHook* slowHook;
  static Event* blockRelease;
  static std::mutex keptMutex;
  static std::vector<PVStructurePtr> keptArguments;  // guarded by keptMutex
  std::vector<EZChannelRPCPtr> clients;
};

std::shared_ptr<rpctest::TestRpcProvider> EZChannelRPCTest::provider;
std::shared_ptr<ChannelBaseProviderFactory> EZChannelRPCTest::factory;
rpctest::TestServer* EZChannelRPCTest::server = nullptr;
SlowHook* EZChannelRPCTest::slowHook = nullptr;
Event* EZChannelRPCTest::blockRelease = nullptr;
std::mutex EZChannelRPCTest::keptMutex;
std::vector<PVStructurePtr> EZChannelRPCTest::keptArguments;

TEST_F(EZChannelRPCTest, RequestsReturnTheServiceResponses) {
  EZChannelRPCPtr client = makeClient("echo");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  EXPECT_EQ(client->getRequesterName(), "ezchannelRPC");
  for (double value : {1.5, -2.0, 0.0}) {
    PVStructurePtr response = client->request(makeArgument(value), false);
    ASSERT_TRUE(response) << client->getMessage();
    EXPECT_EQ(valueOf(response), value);
  }
  client->issueRequest(makeArgument(7.0), false);
  PVStructurePtr response = client->waitRequest();
  ASSERT_TRUE(response);
  EXPECT_EQ(valueOf(response), 7.0);
  EXPECT_EQ(client->getMessage(), "");
}

TEST_F(EZChannelRPCTest, ConnectToAMissingNameTimesOutWithMessageUnchanged) {
  EZChannelRPCPtr client = makeClient("noSuchChannel");
  client->message("earlier", tarvic::morvel::warningMessage);
  const double timeOut = 0.5;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->connect(timeOut));
  double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, timeOut);
  EXPECT_LT(elapsed, timeOut + 30.0);
  EXPECT_EQ(client->getMessage(), "warning earlier");
}

TEST_F(EZChannelRPCTest, FailedStatusFromServiceIsKeptAsMessage) {
  EZChannelRPCPtr client = makeClient("fail");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
  EXPECT_EQ(client->getMessage(), "ERROR service failed");
}

TEST_F(EZChannelRPCTest, RefusedRequestObjectFailsConnect) {
  EZChannelRPCPtr client = makeClient("refuse");
  EXPECT_FALSE(client->connect(connectTimeOut));
  EXPECT_EQ(client->getMessage(), "ERROR rpc refused");
  // No request object: a request sends nothing.
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
  EXPECT_EQ(client->getMessage(), "not connected");
}

// The lantra client always accepts a channel at first; a provider that refuses answers
// channelCreated with an error, which ends the wait with the status text.
TEST_F(EZChannelRPCTest, RefusedChannelFailsConnectWithItsStatus) {
  EZChannelRPCPtr client = makeClient("noSuchChannel");
  client->channelCreated(Status(Status::STATUSTYPE_ERROR, "channel refused"), nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->waitConnect(connectTimeOut));
  EXPECT_LT(secondsSince(start), connectTimeOut);
  EXPECT_EQ(client->getMessage(), "ERROR channel refused");
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
}

TEST_F(EZChannelRPCTest, LastRequestAnswersAndEndsTheServerRequestObject) {
  int destroyedBefore = provider->record->destroyedRPCs();
  EZChannelRPCPtr client = makeClient("echo");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  PVStructurePtr response = client->request(makeArgument(3.0), true);
  ASSERT_TRUE(response) << client->getMessage();
  EXPECT_EQ(valueOf(response), 3.0);
  // The server's request object has destroyed itself.
  EXPECT_EQ(provider->record->destroyedRPCs(), destroyedBefore + 1);
  // The request object is finished: a further request still goes to it, and comes back
  // at once with a failure of the road, until a new connect.
  EXPECT_FALSE(client->request(makeArgument(4.0), false));
  EXPECT_EQ(client->getMessage(), "FATAL request object destroyed");
  EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  response = client->request(makeArgument(5.0), false);
  ASSERT_TRUE(response) << client->getMessage();
  EXPECT_EQ(valueOf(response), 5.0);
}

TEST_F(EZChannelRPCTest, MessageCallBackChangesMessageWithoutWakingTheCaller) {
  EZChannelRPCPtr client = makeClient("slowEcho");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  PVStructurePtr first = client->request(makeArgument(1.0), false);
  ASSERT_TRUE(first);
  // While the service works on the second request, a message arrives; the caller must go
  // on waiting for the second response instead of returning the first one.
  EZChannelRPC* raw = client.get();
  slowHook->set([raw] { raw->message("progress", tarvic::morvel::infoMessage); });
  PVStructurePtr second = client->request(makeArgument(2.0), false);
  slowHook->set(nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(valueOf(second), 2.0);
  EXPECT_EQ(client->getMessage(), "info progress");
}

TEST_F(EZChannelRPCTest, DisconnectEndsAWaitingRequest) {
  // A provider and server of this test's own, so that stopping it leaves the others alone.
  auto silentProvider = std::make_shared<rpctest::TestRpcProvider>("ezTestSilent");
  rpctest::Service silent = rpctest::echoService();
  silent.answers = false;
  silentProvider->addService("silent", silent);
  auto silentFactory = std::make_shared<ChannelBaseProviderFactory>(silentProvider);
  silentFactory->registerSelf();
  auto silentServer = std::make_unique<rpctest::TestServer>("ezTestSilent");

  EZChannelRPCPtr client = makeClient("silent");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  client->issueRequest(makeArgument(1.0), false);
  // The server goes away before answering: its clients are told DISCONNECTED.
  silentServer.reset();
  EXPECT_FALSE(client->waitRequest());
  EXPECT_THAT(client->getMessage(), ::testing::HasSubstr("channel disconnected"));
  EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
  // Made while the channel is disconnected, a request ends at once, whether the client or the
  // platform sees the state first.
  EXPECT_FALSE(client->requestWithin(makeArgument(2.0), connectTimeOut));
  EXPECT_THAT(client->getMessage(), ::testing::HasSubstr("channel disconnected"));
  EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);

  silentFactory->unregisterSelf();
  silentProvider->destroy();
}

TEST_F(EZChannelRPCTest, RequestWithoutConnectSendsNothingAndReturnsNull) {
  EZChannelRPCPtr client = makeClient("echo");
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
  EXPECT_EQ(client->getMessage(), "not connected");
  client->issueRequest(makeArgument(1.0), false);
  EXPECT_FALSE(client->waitRequest());
  EXPECT_EQ(client->getMessage(), "not connected");
}

TEST_F(EZChannelRPCTest, DestroyTwiceAndBeforeConnect) {
  EZChannelRPCPtr client = makeClient("echo");
  client->destroy();
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  ASSERT_TRUE(client->request(makeArgument(1.0), false));
  client->destroy();
  client->destroy();
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
  EXPECT_EQ(client->getMessage(), "not connected");
  // A connect after destroy starts over.
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  PVStructurePtr response = client->request(makeArgument(4.0), false);
  ASSERT_TRUE(response);
  EXPECT_EQ(valueOf(response), 4.0);
}

TEST_F(EZChannelRPCTest, SecondConnectMakesANewChannelAndKeepsTheRequestStructure) {
  int channelsBefore = provider->record->createdChannels();
  size_t requestsBefore = provider->record->requests().size();
  EZChannelRPCPtr client = makeClient("echo");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  EXPECT_EQ(provider->record->createdChannels(), channelsBefore + 2);
  std::vector<PVStructurePtr> requests = provider->record->requests();
  ASSERT_EQ(requests.size(), requestsBefore + 2);
  ASSERT_TRUE(requests[requestsBefore]);
  ASSERT_TRUE(requests[requestsBefore + 1]);
  EXPECT_EQ(*requests[requestsBefore], *requests[requestsBefore + 1]);
  PVStructurePtr response = client->request(makeArgument(5.0), false);
  ASSERT_TRUE(response) << client->getMessage();
  EXPECT_EQ(valueOf(response), 5.0);
}

TEST_F(EZChannelRPCTest, DefaultAndGivenRequestStructures) {
  PVStructurePtr defaultRequest = parseRequest("record[process=true]field()");
  PVStructurePtr given = parseRequest("field(value)");
  ASSERT_TRUE(defaultRequest);
  ASSERT_TRUE(given);
  ASSERT_FALSE(*defaultRequest == *given);

  struct Case {
    const char* what;
    PVStructurePtr constructorRequest;
    PVStructurePtr expected;
  } cases[] = {{"built with a name only", nullptr, defaultRequest},
               {"built with a request structure", given, given}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = provider->record->requests().size();
    EZChannelRPCPtr client = makeClient("echo", c.constructorRequest);
    ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
    std::vector<PVStructurePtr> requests = provider->record->requests();
    ASSERT_EQ(requests.size(), before + 1);
    ASSERT_TRUE(requests.back());
    EXPECT_EQ(*requests.back(), *c.expected);
  }

  // destroy drops the given structure: the next connect builds the default one.
  EZChannelRPCPtr client = clients.back();
  client->destroy();
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  std::vector<PVStructurePtr> requests = provider->record->requests();
  ASSERT_TRUE(requests.back());
  EXPECT_EQ(*requests.back(), *defaultRequest);
}

TEST_F(EZChannelRPCTest, IssueAndWaitConnectPassNoRequestStructure) {
  size_t before = provider->record->requests().size();
  EZChannelRPCPtr client = makeClient("echo");
  client->issueConnect();
  ASSERT_TRUE(client->waitConnect(connectTimeOut)) << client->getMessage();
  std::vector<PVStructurePtr> requests = provider->record->requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_FALSE(requests.back());
}

TEST_F(EZChannelRPCTest, ConnectWithoutSharedOwnerThrowsBadWeakPtr) {
  EZChannelRPC client("echo");
  EXPECT_THROW(client.connect(0.1), std::bad_weak_ptr);
  EXPECT_THROW(client.issueConnect(), std::bad_weak_ptr);
  EXPECT_THROW(client.waitConnect(0.1), std::bad_weak_ptr);
}

TEST_F(EZChannelRPCTest, ClientProviderOutlivesTheObjects) {
  makeClient("echo");
  auto lantra = getChannelAccess()->getProvider("lantra");
  ASSERT_TRUE(lantra);
  clients.front()->destroy();
  clients.clear();
  makeClient("echo");
  EXPECT_EQ(getChannelAccess()->getProvider("lantra"), lantra);
}

// Stops the client provider and starts it again, so that other tests find it running.
TEST_F(EZChannelRPCTest, ConnectWithoutClientProviderFailsWithMessage) {
  EZChannelRPCPtr client = makeClient("echo");
  ClientFactory::stop();
  ASSERT_FALSE(getChannelAccess()->getProvider("lantra"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->connect(connectTimeOut));
  EXPECT_LT(secondsSince(start), connectTimeOut);
  EXPECT_EQ(client->getMessage(), "no client provider named lantra");
  EXPECT_FALSE(client->request(makeArgument(1.0), false));
  ClientFactory::start();
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  EXPECT_TRUE(client->request(makeArgument(1.0), false));
}

// A service that answers twice: only the first answer is the request's; the second must
// never be taken for the answer of the next request, whichever thread sends it.
TEST_F(EZChannelRPCTest, ASecondAnswerIsNeverTakenForTheNextRequest) {
  for (const char* name : {"twice", "twiceLater"}) {
    SCOPED_TRACE(name);
    EZChannelRPCPtr client = makeClient(name);
    ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
    for (double tag = 1; tag <= 20; ++tag) {
      PVStructurePtr response = client->request(makeArgument(tag), false);
      ASSERT_TRUE(response) << client->getMessage();
      ASSERT_EQ(valueOf(response), tag);
      // The second answer has been given before the next request. (One that comes after the
      // next request has been handed over cannot be told from that request's answer.)
      rpctest::laterAnswers().joinAll();
    }
  }
}

TEST_F(EZChannelRPCTest, RequestWithinTimesOutAndTheNextRequestWorks) {
  struct Case {
    const char* service;  // "neverAnswers" never answers, "late" answers after 0.3 s
    double timeOut;
  } cases[] = {{"neverAnswers", 0.1}, {"late", 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EZChannelRPCPtr client = makeClient(c.service);
    ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->requestWithin(makeArgument(1.0), c.timeOut));
    EXPECT_GE(secondsSince(start), c.timeOut);
    EXPECT_LT(secondsSince(start), c.timeOut + 30.0);
    EXPECT_EQ(client->getMessage(),
              std::string("request timed out after ") + (c.timeOut == 0.1 ? "0.1" : "0.05") + " s");
    EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
    // The same through the two halves.
    client->issueRequest(makeArgument(2.0), false);
    EXPECT_FALSE(client->waitRequest(c.timeOut));
    EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
  }
  // The late answers (tags 1 and 2) come while the next request waits: they must not end
  // its wait nor be taken for its answer.
  EZChannelRPCPtr client = clients.back();
  for (double tag : {3.0, 4.0}) {
    PVStructurePtr response = client->requestWithin(makeArgument(tag), connectTimeOut);
    ASSERT_TRUE(response) << client->getMessage();
    EXPECT_EQ(valueOf(response), tag);
    EXPECT_TRUE(client->getStatus().isOK());
  }
  EZChannelRPCPtr echo = makeClient("echo");
  ASSERT_TRUE(echo->connect(connectTimeOut));
  EXPECT_TRUE(echo->requestWithin(makeArgument(5.0), connectTimeOut));
}

// The status tells a service's refusal from a failure of the road without parsing text.
TEST_F(EZChannelRPCTest, GetStatusTellsRefusalFromRoadFailure) {
  EZChannelRPCPtr notConnected = makeClient("echo");
  EXPECT_FALSE(notConnected->request(makeArgument(1.0), false));
  EXPECT_EQ(notConnected->getStatus(), Status(Status::STATUSTYPE_FATAL, "not connected"));

  EZChannelRPCPtr failing = makeClient("fail");
  ASSERT_TRUE(failing->connect(connectTimeOut));
  EXPECT_TRUE(failing->getStatus().isOK());
  EXPECT_FALSE(failing->request(makeArgument(1.0), false));
  EXPECT_EQ(failing->getStatus(), Status::error("service failed"));

  EZChannelRPCPtr echo = makeClient("echo");
  ASSERT_TRUE(echo->connect(connectTimeOut));
  ASSERT_TRUE(echo->request(makeArgument(1.0), false));
  EXPECT_EQ(echo->getStatus(), Status::Ok);

  EZChannelRPCPtr missing = makeClient("noSuchChannel");
  EXPECT_FALSE(missing->connect(0.05));
  EXPECT_EQ(missing->getStatus().getType(), Status::STATUSTYPE_FATAL);
  EXPECT_EQ(missing->getMessage(), "");
}

// In one process the request runs through the server on the caller's thread, so an answer
// may come before the caller waits: it is kept for that wait, and only for it.
TEST_F(EZChannelRPCTest, AnAnswerBeforeTheWaitIsKeptForItAlone) {
  EZChannelRPCPtr client = makeClient("echo");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  client->issueRequest(makeArgument(1.0), false);
  PVStructurePtr first = client->waitRequest(0.0);
  ASSERT_TRUE(first) << client->getMessage();
  EXPECT_EQ(valueOf(first), 1.0);
  // Nothing is left over for a wait that has no request.
  client->issueRequest(makeArgument(2.0), false);
  client->issueRequest(makeArgument(3.0), false);
  PVStructurePtr third = client->waitRequest(connectTimeOut);
  ASSERT_TRUE(third);
  EXPECT_EQ(valueOf(third), 3.0);
}

// In one process the road refills its last copies of argument and answer once nobody holds
// them: an answer (or a part of it) the caller keeps, and an argument the service keeps,
// never change with later requests, and each answer is its own request's.
TEST_F(EZChannelRPCTest, KeptAnswersAndArgumentsNeverChangeWithLaterRequests) {
  enum Keep { nothing, answer, subField };
  struct Case {
    const char* service;
    Keep keep;
  };
  const Case cases[] = {{"identity", nothing}, {"identity", answer}, {"identity", subField},
                        {"keeping", nothing},  {"keeping", answer},  {"keeping", subField}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " keep " + std::to_string(c.keep));
    {
      std::lock_guard<std::mutex> guard(keptMutex);
      keptArguments.clear();
    }
    EZChannelRPCPtr client = makeClient(c.service);
    ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
    // One argument structure, changed by the caller between requests.
    PVStructurePtr argument = makeArgument(0.0);
    std::vector<PVStructurePtr> answers;
    std::vector<std::shared_ptr<PVDouble>> values;
    const int count = 4;
    for (int tag = 1; tag <= count; ++tag) {
      argument->getSubFieldT<PVDouble>("value")->put(tag);
      PVStructurePtr response = client->request(argument, false);
      ASSERT_TRUE(response) << client->getMessage();
      EXPECT_EQ(valueOf(response), tag);
      EXPECT_NE(response, argument);
      if (c.keep == answer)
        answers.push_back(response);
      if (c.keep == subField)
        values.push_back(response->getSubFieldT<PVDouble>("value"));
    }
    argument->getSubFieldT<PVDouble>("value")->put(-1.0);
    for (size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(valueOf(answers[i]), double(i + 1));
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(values[i]->get(), double(i + 1));
    std::lock_guard<std::mutex> guard(keptMutex);
    ASSERT_EQ(keptArguments.size(), std::string(c.service) == "keeping" ? size_t(count) : 0u);
    for (size_t i = 0; i < keptArguments.size(); ++i)
      EXPECT_EQ(valueOf(keptArguments[i]), double(i + 1));
    keptArguments.clear();
  }
}

TEST_F(EZChannelRPCTest, AServiceMayCallAnotherServiceOfTheProcessFromInsideRequest) {
  EZChannelRPCPtr client = makeClient("nested");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  for (double tag : {1.0, 2.0}) {
    PVStructurePtr response = client->requestWithin(makeArgument(tag), connectTimeOut);
    ASSERT_TRUE(response) << client->getMessage();
    EXPECT_EQ(valueOf(response), tag);
  }
}

// Clients on threads of their own, each with a tag per request: every answer is its own
// request's. With restarts, answers may fail (a failure of the road), never cross.
TEST_F(EZChannelRPCTest, TaggedClientsNeverGetAnotherRequestsAnswer) {
  auto restartingProvider = std::make_shared<rpctest::TestRpcProvider>("ezTestRestarting");
  restartingProvider->addService("restartingEcho", rpctest::echoService());
  auto restartingFactory = std::make_shared<ChannelBaseProviderFactory>(restartingProvider);
  restartingFactory->registerSelf();
  auto restartingServer = std::make_unique<rpctest::TestServer>("ezTestRestarting");

  struct Case {
    const char* what;
    const char* channel;
    int restarts;
  } cases[] = {{"steady server", "echo", 0}, {"server restarted", "restartingEcho", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int kClients = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> crossed{0}, answered{0}, failedOther{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&, t] {
        auto client = std::make_shared<EZChannelRPC>(c.channel);
        if (!client->connect(connectTimeOut)) {
          ++failedOther;
          return;
        }
        for (int i = 0; (c.restarts > 0 && !stop) || (c.restarts == 0 && i < 500); ++i) {
          const double tag = t * 1000000 + i;
          PVStructurePtr response = client->requestWithin(makeArgument(tag), connectTimeOut);
          if (response) {
            if (valueOf(response) != tag)
              ++crossed;
            ++answered;
          } else if (client->getStatus().getType() != Status::STATUSTYPE_FATAL) {
            ++failedOther;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        client->destroy();
      });
    }
    for (int restart = 0; restart < c.restarts; ++restart) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      restartingServer.reset();
      restartingServer = std::make_unique<rpctest::TestServer>("ezTestRestarting");
    }
    if (c.restarts > 0) {
      // Every client gets answers again from the last server before the run ends.
      const int before = answered;
      for (int i = 0; i < 2000 && answered < before + 8 * kClients; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop = true;
    }
    for (std::thread& thread : threads)
      thread.join();
    EXPECT_EQ(crossed, 0);
    EXPECT_EQ(failedOther, 0);
    EXPECT_GT(answered, 0);
  }
  restartingServer.reset();
  restartingFactory->unregisterSelf();
  restartingProvider->destroy();
}

// A server that goes away and comes back: the same object works again without a connect.
TEST_F(EZChannelRPCTest, AfterTheServerComesBackTheNextRequestWorksWithoutConnect) {
  auto backProvider = std::make_shared<rpctest::TestRpcProvider>("ezTestBack");
  backProvider->addService("comesBack", rpctest::echoService());
  auto backFactory = std::make_shared<ChannelBaseProviderFactory>(backProvider);
  backFactory->registerSelf();
  auto backServer = std::make_unique<rpctest::TestServer>("ezTestBack");

  EZChannelRPCPtr client = makeClient("comesBack");
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  ASSERT_TRUE(client->requestWithin(makeArgument(1.0), connectTimeOut));
  backServer.reset();
  EXPECT_FALSE(client->requestWithin(makeArgument(2.0), connectTimeOut));
  EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
  backServer = std::make_unique<rpctest::TestServer>("ezTestBack");
  // Found again within a little over the longest search pause; the bound is for a loaded
  // machine.
  PVStructurePtr response;
  auto start = std::chrono::steady_clock::now();
  while (!response && secondsSince(start) < connectTimeOut) {
    response = client->requestWithin(makeArgument(3.0), connectTimeOut);
    if (!response)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(response) << client->getMessage();
  EXPECT_EQ(valueOf(response), 3.0);
  EXPECT_TRUE(client->getStatus().isOK());

  client->destroy();
  backServer.reset();
  backFactory->unregisterSelf();
  backProvider->destroy();
}

}  // namespace

namespace {

// Ends client's wait from another thread after a pause, by cancel() or through the interrupt
// check's flag; joined by the destructor.
class LaterEnd {
 public:
  enum How { byCancel, byCheck };
  LaterEnd(const EZChannelRPCPtr& client, How how, double after) {
    if (how == byCheck)
      client->setInterruptCheck([this] { return raised.load(); });
    thread = std::thread([this, client, how, after] {
      std::this_thread::sleep_for(std::chrono::duration<double>(after));
      if (how == byCancel)
        client->cancel();
      else
        raised.store(true);
    });
  }
  ~LaterEnd() { thread.join(); }

 private:
  std::atomic<bool> raised{false};
  std::thread thread;
};

}  // namespace

// Another thread ends any wait (the connection's, the answer's, bounded or not) at once; the
// object is then usable again, and a cancel that comes between calls is dropped.
TEST_F(EZChannelRPCTest, AWaitIsEndedFromAnotherThreadByCancelOrTheInterruptCheck) {
  enum Wait { connecting, request, requestWithin, waitRequest };
  struct Case {
    const char* name;
    Wait wait;
    LaterEnd::How how;
  } cases[] = {{"connect, cancel", connecting, LaterEnd::byCancel},
               {"connect, check", connecting, LaterEnd::byCheck},
               {"request, cancel", request, LaterEnd::byCancel},
               {"request, check", request, LaterEnd::byCheck},
               {"requestWithin, cancel", requestWithin, LaterEnd::byCancel},
               {"requestWithin, check", requestWithin, LaterEnd::byCheck},
               {"waitRequest, cancel", waitRequest, LaterEnd::byCancel},
               {"waitRequest, check", waitRequest, LaterEnd::byCheck}};
  const double after = 0.2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EZChannelRPCPtr client = makeClient(c.wait == connecting ? "noSuchChannel" : "neverAnswers");
    if (c.wait != connecting) {
      ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
    }
    const auto start = std::chrono::steady_clock::now();
    {
      LaterEnd end(client, c.how, after);
      switch (c.wait) {
        case connecting:
          EXPECT_FALSE(client->connect(60.0));
          break;
        case request:
          EXPECT_FALSE(client->request(makeArgument(1.0), false));
          break;
        case requestWithin:
          EXPECT_FALSE(client->requestWithin(makeArgument(1.0), 60.0));
          break;
        case waitRequest:
          client->issueRequest(makeArgument(1.0), false);
          EXPECT_FALSE(client->waitRequest());
          break;
      }
    }
    EXPECT_GE(secondsSince(start), after);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(client->getMessage(), "interrupted");
    EXPECT_EQ(client->getStatus().getType(), Status::STATUSTYPE_FATAL);
    EXPECT_EQ(client->getStatus().getMessage(), "interrupted");
    client->setInterruptCheck(nullptr);
    if (c.wait != connecting) {
      // The next request is sent on a new request object and waits its own time out.
      EXPECT_FALSE(client->requestWithin(makeArgument(2.0), 0.05));
      EXPECT_EQ(client->getMessage(), "request timed out after 0.05 s");
    }
  }
  EZChannelRPCPtr echo = makeClient("echo");
  ASSERT_TRUE(echo->connect(connectTimeOut));
  echo->cancel();
  PVStructurePtr response = echo->request(makeArgument(3.0), false);
  ASSERT_TRUE(response) << echo->getMessage();
  EXPECT_EQ(valueOf(response), 3.0);
}

// An interrupt check that never fires leaves the time-out as it is.
TEST_F(EZChannelRPCTest, AnInterruptCheckKeepsTheTimeOut) {
  EZChannelRPCPtr client = makeClient("neverAnswers");
  std::atomic<int> asked{0};
  client->setInterruptCheck([&asked] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->requestWithin(makeArgument(1.0), 0.3));
  EXPECT_GE(secondsSince(start), 0.3);
  EXPECT_LT(secondsSince(start), 20.0);
  EXPECT_EQ(client->getMessage(), "request timed out after 0.3 s");
  EXPECT_GE(asked.load(), 1);
}

// With its request thread a call to a service of this process that blocks inside request
// ends by its time-out; its answers still come, and without blocking it is answered as ever.
TEST_F(EZChannelRPCTest, ARequestThreadBoundsACallToAnInProcessServiceThatBlocks) {
  EZChannelRPCPtr echo = makeClient("echo");
  echo->setRequestThread(true);
  ASSERT_TRUE(echo->connect(connectTimeOut)) << echo->getMessage();
  for (double tag : {1.0, 2.0}) {
    PVStructurePtr response = echo->request(makeArgument(tag), false);
    ASSERT_TRUE(response) << echo->getMessage();
    EXPECT_EQ(valueOf(response), tag);
  }

  EZChannelRPCPtr client = makeClient("blocking");
  client->setRequestThread(true);
  ASSERT_TRUE(client->connect(connectTimeOut)) << client->getMessage();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->requestWithin(makeArgument(3.0), 0.3));
  EXPECT_GE(secondsSince(start), 0.3);
  EXPECT_LT(secondsSince(start), 15.0);
  EXPECT_EQ(client->getMessage(), "request timed out after 0.3 s");
  // The blocked service lets go; the next request is answered.
  blockRelease->signal();
  PVStructurePtr response = client->requestWithin(makeArgument(4.0), connectTimeOut);
  ASSERT_TRUE(response) << client->getMessage();
  EXPECT_EQ(valueOf(response), 4.0);
}
