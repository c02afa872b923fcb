// A server context serving an echo provider, reached through the "lantra" client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "lantra/channelAccess.h"
#include "lantra/clientFactory.h"
#include "lantra/serverContext.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace lantra {
namespace {

using test::CallLog;
using test::EchoFactory;
using test::EchoProvider;
using test::kQuiet;
using test::kWait;
using test::makeArgument;
using test::RecordingChannelRequester;
using test::RecordingRPCRequester;
using test::ServerRunner;

// Ties the two ends together: the fixture registers its provider under this name and each
// ServerRunner is told to serve it.
const char* const kProviderName = "echoTest";

// Meant for structures with a string field "value", as makeArgument builds them. The structure is
// dereferenced unchecked, so the tests assert that it is not null before they call this.
String valueOf(const PVStructurePtr& structure) {
  return structure->getSubFieldT<morvel::PVString>("value")->get();
}

// Runs client and server in one process. The fixture owns the client's life and the registered
// provider, while each test starts its own ServerRunner, since several depend on when the server
// appears or goes. The recorders made through the helpers are kept here so that TearDown can reach
// them.
class ServerClientTest : public ::testing::Test {
 protected:
  // The provider knows just these three channel names; any other name stays unanswered, which
  // UnknownNameNeverConnects relies on.
  void SetUp() override {
    ClientFactory::start();
    provider =
        std::make_shared<EchoProvider>(kProviderName, std::set<String>{"echo1", "echo2", "echo3"});
    factory = std::make_shared<EchoFactory>(provider);
    registerChannelProviderFactory(factory);
  }
  // The client is stopped first, so it is gone before the factory is withdrawn and the recorders
  // are cleared. Tests that have already stopped the client or withdrawn the factory come through
  // here too, so both steps get repeated calls.
  void TearDown() override {
    ClientFactory::stop();
    unregisterChannelProviderFactory(factory);
    // The recorders hold on to the channel and the RPC object they were handed in their
    // call-backs, so they are told to let go of them once the client has stopped.
    for (auto& requester : channelRequesters)
      requester->forgetChannel();
    for (auto& requester : rpcRequesters)
      requester->forgetRPC();
  }

  // Looked up in the registry on each call and not kept, so that a test which stops and restarts
  // the client gets the new provider. EXPECT is used because ASSERT cannot stand in a function
  // that returns a value.
  ChannelProvider::shared_pointer client() {
    ChannelProvider::shared_pointer lantra = getChannelAccess()->getProvider("lantra");
    EXPECT_TRUE(lantra);
    return lantra;
  }

  // A channel on the client and its recording requester.
  ChannelPtr createChannel(const String& name,
                           std::shared_ptr<RecordingChannelRequester>* requesterOut,
                           const std::shared_ptr<CallLog>& log = nullptr) {
    auto requester = std::make_shared<RecordingChannelRequester>(log);
    // The recorder is stored and handed out before the channel is made, because channelCreated
    // already arrives inside createChannel.
    channelRequesters.push_back(requester);
    *requesterOut = requester;
    return client()->createChannel(name, requester, ChannelProvider::PRIORITY_DEFAULT);
  }

  // The caller's pointer is filled before the call, so a test can still look at the recorded
  // status when the RPC object returned is null, as it is on a destroyed channel.
  ChannelRPCPtr createRPC(const ChannelPtr& channel,
                          std::shared_ptr<RecordingRPCRequester>* requesterOut,
                          const std::shared_ptr<CallLog>& log = nullptr) {
    auto requester = std::make_shared<RecordingRPCRequester>(log);
    rpcRequesters.push_back(requester);
    *requesterOut = requester;
    return channel->createChannelRPC(requester, PVStructurePtr());
  }

  // The server's end of the tests: it shows what arrived, counts the channels made and destroyed,
  // and can hold requests back unanswered.
  std::shared_ptr<EchoProvider> provider;
  std::shared_ptr<EchoFactory> factory;
  std::vector<std::shared_ptr<RecordingChannelRequester>> channelRequesters;
  std::vector<std::shared_ptr<RecordingRPCRequester>> rpcRequesters;
};

// Follows one request all the way and checks three things: the order of connecting, that the two
// sides never share a structure, and which thread makes which call-back.
TEST_F(ServerClientTest, FindConnectAndRPCRoundTripCarriesCopies) {
  ServerRunner server(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  ASSERT_TRUE(channel);
  // channelCreated comes at once, inside the call.
  {
    // Call-backs may come from the client's thread, so the recorder's fields are read under its
    // mutex, here and in the other tests.
    std::lock_guard<std::mutex> guard(requester->mutex);
    EXPECT_TRUE(requester->createdStatus.isOK());
    EXPECT_EQ(requester->createdChannel, channel);
    EXPECT_EQ(requester->createdThread, std::this_thread::get_id());
  }
  EXPECT_EQ(channel->getChannelName(), "echo1");
  EXPECT_EQ(channel->getProvider()->getProviderName(), "lantra");

  ASSERT_TRUE(requester->connected.wait(kWait));
  EXPECT_TRUE(channel->isConnected());
  EXPECT_EQ(channel->getConnectionState(), Channel::CONNECTED);
  // rfind with position 0 can match only at the start, so it gives 0 when the address begins with
  // "inproc:" and npos otherwise.
  EXPECT_EQ(channel->getRemoteAddress().rfind("inproc:", 0), 0u) << channel->getRemoteAddress();
  EXPECT_EQ(server.context().getChannelCount(), 1u);

  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(channel, &rpcRequester);
  ASSERT_TRUE(rpc);
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    EXPECT_TRUE(rpcRequester->connectStatus.isOK());
    EXPECT_EQ(rpcRequester->connectRPC, rpc);
  }
  EXPECT_EQ(rpc->getRequesterName(), "recordingRPCRequester");

  PVStructurePtr argument = makeArgument("hello");
  rpc->request(argument, false);
  // Changing the argument after the call must not change what the server received.
  argument->getSubField<morvel::PVString>("value")->put("changed");
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  PVStructurePtr response;
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    EXPECT_TRUE(rpcRequester->doneStatus.isOK());
    response = rpcRequester->doneResponse;
  }
  ASSERT_TRUE(response);
  PVStructurePtr received;
  {
    // Only the pointer is fetched under the provider's lock; the comparisons below then run
    // without holding it.
    std::lock_guard<std::mutex> guard(provider->mutex);
    received = provider->lastArgument;
  }
  ASSERT_TRUE(received);
  // These compare pointers: argument, received and response must be three separate objects. The
  // contents are compared after that, and "hello" shows that both copies date from before the
  // change to "changed".
  EXPECT_NE(received, argument);
  EXPECT_NE(response, argument);
  EXPECT_NE(response, received);
  EXPECT_EQ(valueOf(received), "hello");
  EXPECT_EQ(valueOf(response), "hello");
  EXPECT_TRUE(*response == *received);

  // The connection's call-backs after channelCreated came from the client's thread: neither
  // the test's nor the server's. The request took the in-process road: the service answered
  // inside the request, on the test's thread, and the answer came on that thread.
  std::set<std::thread::id> threads;
  // Kept apart from the other call-backs because requestDone is expected on a different thread
  // from the rest.
  std::set<std::thread::id> doneThreads;
  {
    std::lock_guard<std::mutex> guard(requester->mutex);
    threads = requester->stateThreads;
  }
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    // Merging both recorders' threads into one set makes the size check below say that channel and
    // RPC call-backs share a single thread.
    threads.insert(rpcRequester->threads.begin(), rpcRequester->threads.end());
    doneThreads = rpcRequester->doneThreads;
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(threads.count(server.threadId()), 0u);
  EXPECT_EQ(doneThreads, std::set<std::thread::id>{std::this_thread::get_id()});
  channel->destroy();
}

TEST_F(ServerClientTest, UnknownNameNeverConnects) {
  ServerRunner server(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("noSuchChannel", &requester);
  ASSERT_TRUE(channel);
  // A wait for something that must not happen: it succeeds by running out, so it costs the whole
  // of kQuiet on each good run.
  EXPECT_FALSE(requester->connected.wait(kQuiet));
  // NEVER_CONNECTED is a state of its own, distinct from the DISCONNECTED of a channel that has
  // lost its server.
  EXPECT_EQ(channel->getConnectionState(), Channel::NEVER_CONNECTED);
  EXPECT_EQ(channel->getRemoteAddress(), "");
  EXPECT_EQ(server.context().getChannelCount(), 0u);
  channel->destroy();
}

TEST_F(ServerClientTest, RPCMadeBeforeTheConnectionIsCreatedOnceConnected) {
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(channel, &rpcRequester);
  ASSERT_TRUE(rpc);
  // No server runs yet, so the RPC object exists on the client alone and its connect call-back is
  // held back.
  EXPECT_FALSE(rpcRequester->connected.wait(kQuiet));

  // Started only now, after channel and RPC exist. Both must connect without the test asking
  // again, which shows that the client goes on looking for a name it has not found.
  ServerRunner server(kProviderName);
  ASSERT_TRUE(requester->connected.wait(kWait));
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));
  rpc->request(makeArgument("late"), false);
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  std::lock_guard<std::mutex> guard(rpcRequester->mutex);
  ASSERT_TRUE(rpcRequester->doneResponse);
  EXPECT_EQ(valueOf(rpcRequester->doneResponse), "late");
}

// A channel's request objects are kept by id on both sides: withdrawing one in the middle
// leaves the others answering their own requests.
TEST_F(ServerClientTest, SeveralRequestObjectsOfAChannelAnswerTheirOwnRequests) {
  ServerRunner server(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  ASSERT_TRUE(requester->connected.wait(kWait));
  std::vector<std::shared_ptr<RecordingRPCRequester>> requesters(4);
  std::vector<ChannelRPCPtr> rpcs;
  // The loop variable is a reference, so createRPC puts each recorder into its own slot of the
  // vector.
  for (auto& rpcRequester : requesters) {
    rpcs.push_back(createRPC(channel, &rpcRequester));
    ASSERT_TRUE(rpcs.back());
    ASSERT_TRUE(rpcRequester->connected.wait(kWait));
  }
  rpcs[1]->destroy();
  rpcs[2]->destroy();
  // The two survivors are called last one first. If withdrawing 1 and 2 moved the others up, or an
  // answer went by position, call 3 would reach the wrong recorder or none. The casts give the
  // braced list a single type.
  for (std::size_t i : {std::size_t(3), std::size_t(0)}) {
    rpcs[i]->request(makeArgument("call " + std::to_string(i)), false);
    ASSERT_TRUE(requesters[i]->done.wait(kWait));
    std::lock_guard<std::mutex> guard(requesters[i]->mutex);
    ASSERT_TRUE(requesters[i]->doneResponse);
    EXPECT_EQ(valueOf(requesters[i]->doneResponse), "call " + std::to_string(i));
  }
  // A request on a destroyed RPC object is dropped without a call-back, unlike one on a
  // disconnected channel, which fails through requestDone.
  rpcs[1]->request(makeArgument("withdrawn"), false);
  EXPECT_FALSE(requesters[1]->done.wait(kQuiet));
}

// lock() of a request proxy is recursive and excludes other threads until the last unlock.
TEST_F(ServerClientTest, TheProxyLockIsRecursiveAndExcludesOtherThreads) {
  // No server is started: the lock belongs to the client's proxy and works without a connection.
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(channel, &rpcRequester);
  ASSERT_TRUE(rpc);
  rpc->lock();
  rpc->lock();
  morvel::Event taken;
  // Blocks in lock() until this thread has unlocked as often as it locked, that is twice; the
  // signal then shows that it got in.
  std::thread other([&] {
    rpc->lock();
    taken.signal();
    rpc->unlock();
  });
  EXPECT_FALSE(taken.wait(kQuiet));
  rpc->unlock();
  // One unlock after two locks leaves the count at one, so the other thread must still be waiting.
  EXPECT_FALSE(taken.wait(kQuiet));
  rpc->unlock();
  EXPECT_TRUE(taken.wait(kWait));
  other.join();
}

// The registry is consulted when a channel is looked up, not on each request: "echo2" finds no
// provider any more, while the RPC already connected on "echo1" keeps working.
TEST_F(ServerClientTest, WithdrawnFactoryStopsNewConnectionsOnly) {
  ServerRunner server(kProviderName);
  std::shared_ptr<RecordingChannelRequester> first;
  ChannelPtr connected = createChannel("echo1", &first);
  ASSERT_TRUE(first->connected.wait(kWait));
  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(connected, &rpcRequester);
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));

  unregisterChannelProviderFactory(factory);
  std::shared_ptr<RecordingChannelRequester> second;
  ChannelPtr later = createChannel("echo2", &second);
  EXPECT_FALSE(second->connected.wait(kQuiet));

  rpc->request(makeArgument("still"), false);
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  std::lock_guard<std::mutex> guard(rpcRequester->mutex);
  EXPECT_TRUE(rpcRequester->doneStatus.isOK());
  ASSERT_TRUE(rpcRequester->doneResponse);
  EXPECT_EQ(valueOf(rpcRequester->doneResponse), "still");
}

TEST_F(ServerClientTest, ShutdownFailsPendingRequestsThenDisconnectsAndANewServerReconnects) {
  // One log for both recorders, so that the order between channel and RPC call-backs can be
  // checked, not only the order within each.
  auto log = std::make_shared<CallLog>();
  // Held by pointer so that it can be stopped in mid-test and still be asked for its channel count
  // afterwards.
  auto server = std::make_unique<ServerRunner>(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester, log);
  ASSERT_TRUE(requester->connected.wait(kWait));
  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(channel, &rpcRequester, log);
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));

  // The provider takes the request but does not answer it. Waiting for requestArrived makes sure
  // the request is pending at the server before the stop; without that wait the stop might come
  // first and the test would show something else.
  provider->holdRequests = true;
  rpc->request(makeArgument("pending"), false);
  ASSERT_TRUE(provider->requestArrived.wait(kWait));

  server->stop();
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  ASSERT_TRUE(requester->disconnected.wait(kWait));
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    // The client completes the pending request itself with a fatal status, so a caller is never
    // left waiting for a server that has gone.
    EXPECT_EQ(rpcRequester->doneStatus, Status(Status::STATUSTYPE_FATAL, "channel disconnected"));
    EXPECT_FALSE(rpcRequester->doneResponse);
  }
  EXPECT_EQ(channel->getConnectionState(), Channel::DISCONNECTED);
  EXPECT_EQ(channel->getRemoteAddress(), "");
  // The server destroyed its side of the channel when it stopped serving.
  EXPECT_EQ(provider->channelsDestroyed, provider->channelsCreated);
  EXPECT_EQ(server->context().getChannelCount(), 0u);

  // A request while disconnected fails at once.
  rpc->request(makeArgument("none"), false);
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    EXPECT_FALSE(rpcRequester->doneStatus.isOK());
  }

  // Cleared before the new server starts, otherwise the request "back" would be held as well and
  // never answered.
  provider->holdRequests = false;
  ServerRunner again(kProviderName);
  // The same channel and RPC objects connect again without any call from the test.
  ASSERT_TRUE(requester->connected.wait(kWait));
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));
  rpc->request(makeArgument("back"), false);
  ASSERT_TRUE(rpcRequester->done.wait(kWait));
  {
    std::lock_guard<std::mutex> guard(rpcRequester->mutex);
    ASSERT_TRUE(rpcRequester->doneResponse);
    EXPECT_EQ(valueOf(rpcRequester->doneResponse), "back");
    // The connect call-back comes once for each connection, so requesters must be ready to get it
    // more than once.
    EXPECT_EQ(rpcRequester->connects, 2);
  }

  // The pending request fails before the channel reports DISCONNECTED; the second failure, after
  // it, is the request made while disconnected. channelCreated appears once only, as a
  // reconnection does not create the channel anew.
  std::vector<std::string> expected = {
      "channelCreated OK",    "state CONNECTED",
      "channelRPCConnect OK", "requestDone FATAL channel disconnected",
      "state DISCONNECTED",   "requestDone FATAL channel disconnected",
      "state CONNECTED",      "channelRPCConnect OK",
      "requestDone OK"};
  EXPECT_EQ(log->get(), expected);
  channel->destroy();
}

TEST_F(ServerClientTest, DestroyingAClientChannelDestroysTheServerChannelAndEndsCallBacks) {
  auto server = std::make_unique<ServerRunner>(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  ASSERT_TRUE(requester->connected.wait(kWait));
  std::shared_ptr<RecordingRPCRequester> rpcRequester;
  ChannelRPCPtr rpc = createRPC(channel, &rpcRequester);
  ASSERT_TRUE(rpcRequester->connected.wait(kWait));
  // Both counts are taken once everything is connected; the end of the test compares against them
  // to show that destroy silenced the two recorders.
  const int channelCalls = requester->callCount();
  const int rpcCalls = rpcRequester->callCount();

  channel->destroy();
  EXPECT_EQ(channel->getConnectionState(), Channel::DESTROYED);
  // A destroyed channel lets go of its requester, so code that asks for it afterwards must expect
  // null.
  EXPECT_FALSE(channel->getChannelRequester());
  // The server's side is torn down on its own time, so the event is awaited before the counts are
  // read.
  ASSERT_TRUE(provider->channelDestroyedEvent.wait(kWait));
  EXPECT_EQ(provider->channelsDestroyed, 1);
  EXPECT_EQ(server->context().getChannelCount(), 0u);

  // Nothing more reaches the requesters: neither the server's end, nor later calls.
  channel->destroy();
  rpc->request(makeArgument("after"), false);
  server->stop();
  // Here the helper returns null, yet the recorder hears of the refusal: connects counts each
  // connect call-back, including this one with an error.
  std::shared_ptr<RecordingRPCRequester> lateRequester;
  EXPECT_FALSE(createRPC(channel, &lateRequester));
  {
    std::lock_guard<std::mutex> guard(lateRequester->mutex);
    EXPECT_EQ(lateRequester->connects, 1);
    EXPECT_EQ(lateRequester->connectStatus, Status::error("channel destroyed"));
  }
  // Gives a late call-back time to arrive before the counts are compared.
  EXPECT_FALSE(requester->disconnected.wait(kQuiet));
  EXPECT_EQ(requester->callCount(), channelCalls);
  EXPECT_EQ(rpcRequester->callCount(), rpcCalls);
}

// No server is running, so these refusals come from the client alone, whatever the state of the
// connection.
TEST_F(ServerClientTest, OtherRequestKindsAreRefusedAtOnce) {
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);

  // One class for each kind of requester. It stores the status of each connect call-back and of
  // getField's answer; the other call-backs are left empty, since they belong to request objects
  // that are never created here.
  struct Recorder : ChannelProcessRequester,
                    ChannelGetRequester,
                    ChannelPutRequester,
                    ChannelPutGetRequester,
                    ChannelArrayRequester,
                    GetFieldRequester,
                    MonitorRequester {
    std::vector<Status> statuses;
    String getRequesterName() override { return "recorder"; }
    void message(const String&, MessageType) override {}
    void channelProcessConnect(const Status& s, const ChannelProcess::shared_pointer&) override {
      statuses.push_back(s);
    }
    void processDone(const Status&) override {}
    void channelGetConnect(const Status& s, const ChannelGet::shared_pointer&,
                           const PVStructurePtr&, const BitSetPtr&) override {
      statuses.push_back(s);
    }
    void getDone(const Status&) override {}
    void channelPutConnect(const Status& s, const ChannelPut::shared_pointer&,
                           const PVStructurePtr&, const BitSetPtr&) override {
      statuses.push_back(s);
    }
    void putDone(const Status&) override {}
    void channelPutGetConnect(const Status& s, const ChannelPutGet::shared_pointer&,
                              const PVStructurePtr&, const PVStructurePtr&) override {
      statuses.push_back(s);
    }
    void putGetDone(const Status&) override {}
    void getPutDone(const Status&) override {}
    void getGetDone(const Status&) override {}
    void channelArrayConnect(const Status& s, const ChannelArray::shared_pointer&,
                             const PVArrayPtr&) override {
      statuses.push_back(s);
    }
    void putArrayDone(const Status&) override {}
    void getArrayDone(const Status&) override {}
    void setLengthDone(const Status&) override {}
    // An overload of the getDone above: this one, with a field, answers getField and is recorded,
    // while the one with a status alone belongs to ChannelGet.
    void getDone(const Status& s, const FieldConstPtr&) override { statuses.push_back(s); }
    void monitorConnect(const Status& s, const MonitorPtr&, const StructureConstPtr&) override {
      statuses.push_back(s);
    }
    void monitorEvent(const MonitorPtr&) override {}
    void unlisten(const MonitorPtr&) override {}
  };
  auto recorder = std::make_shared<Recorder>();

  // message is the start of the expected error text: "ChannelGet" must give "ChannelGet not
  // supported by the lantra client".
  struct Case {
    const char* message;
    std::function<bool()> call;  // true when the call returned a null object
  };
  // Each call reports whether a null object came back. getField returns nothing, so its entry
  // simply answers true and the recorded status is the real check.
  const std::vector<Case> cases = {
      {"ChannelProcess", [&] { return !channel->createChannelProcess(recorder, nullptr); }},
      {"ChannelGet", [&] { return !channel->createChannelGet(recorder, nullptr); }},
      {"ChannelPut", [&] { return !channel->createChannelPut(recorder, nullptr); }},
      {"ChannelPutGet", [&] { return !channel->createChannelPutGet(recorder, nullptr); }},
      {"ChannelArray", [&] { return !channel->createChannelArray(recorder, nullptr); }},
      {"Monitor", [&] { return !channel->createMonitor(recorder, nullptr); }},
      {"getField",
       [&] {
         channel->getField(recorder, "value");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The recorder serves all cases, so it is emptied to let each one count its own single status.
    recorder->statuses.clear();
    EXPECT_TRUE(c.call());
    // Read straight after the call with no wait, so the refusal must be delivered inside the call
    // itself.
    ASSERT_EQ(recorder->statuses.size(), 1u);
    EXPECT_EQ(recorder->statuses[0],
              Status::error(String(c.message) + " not supported by the lantra client"));
  }
  // With no requester to tell, the refusal has to be an exception.
  EXPECT_THROW(channel->getAccessRights(nullptr), std::runtime_error);
  channel->destroy();
}

TEST_F(ServerClientTest, StopForgetsChannelsWithoutCallBacksAndStartWorksAgain) {
  ServerRunner server(kProviderName);
  std::shared_ptr<RecordingChannelRequester> requester;
  ChannelPtr channel = createChannel("echo1", &requester);
  ASSERT_TRUE(requester->connected.wait(kWait));
  const int calls = requester->callCount();

  ClientFactory::stop();
  // Stopping also takes "lantra" out of the registry, so code looking it up must be ready for null
  // until the next start.
  EXPECT_FALSE(getChannelAccess()->getProvider("lantra"));
  EXPECT_EQ(channel->getConnectionState(), Channel::DESTROYED);
  // The server destroys the channels of a client that has gone.
  ASSERT_TRUE(provider->channelDestroyedEvent.wait(kWait));
  // Stopping destroys the channel without telling its requester, unlike a server's end, which is
  // reported as DISCONNECTED.
  EXPECT_FALSE(requester->disconnected.wait(kQuiet));
  EXPECT_EQ(requester->callCount(), calls);
  // A second stop, and below a second start, must change nothing; TearDown relies on this, as it
  // stops the client again after each test.
  ClientFactory::stop();

  ClientFactory::start();
  ClientFactory::start();
  std::shared_ptr<RecordingChannelRequester> again;
  // The server has run all along, so this shows that a restarted client can find a server older
  // than itself.
  ChannelPtr fresh = createChannel("echo1", &again);
  ASSERT_TRUE(again->connected.wait(kWait));
  fresh->destroy();
}

// A shutdown is remembered, not just passed to whoever is serving: one that comes early must still
// end each later serve, the timed and the endless one alike.
TEST(ServerContextTest, ShutdownBeforeServeMakesServeReturnAtOnce) {
  ServerContextImpl::shared_pointer context = ServerContextImpl::create();
  context->setChannelProviderName("anything");
  context->attachChannelAccess(getChannelAccess());
  context->beforeServe();
  EXPECT_FALSE(context->isShutdown());
  context->shutdown();
  EXPECT_TRUE(context->isShutdown());
  morvel::Event returned;
  // Waited for on another thread: serving for a minute would mean shutdown was lost.
  std::thread thread([&] {
    // Sixty seconds is far from what the test should need, and serve(0) has no time limit, so
    // either would hold up the signal below if the shutdown were forgotten.
    context->serve(60);
    context->serve(0);
    returned.signal();
  });
  EXPECT_TRUE(returned.wait(kWait));
  thread.join();
  context->release();
}

TEST(ServerContextTest, TimedServeReturnsAfterItsTimeAndShutdownEndsAnEndlessOne) {
  ServerContextImpl::shared_pointer context = ServerContextImpl::create();
  context->setChannelProviderName("anything");
  context->attachChannelAccess(getChannelAccess());
  context->beforeServe();
  // The steady clock cannot be set back or forward, so the measured time stays true if the system
  // time changes.
  auto begin = std::chrono::steady_clock::now();
  context->serve(0.2);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The lower limit is the rule being tested; the upper one is wide so that a busy machine does
  // not fail the test.
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 30.0);
  // Running out of time is not a shutdown, so the same context can serve again, as the thread
  // below does with serve(0).
  EXPECT_FALSE(context->isShutdown());

  morvel::Event serving;
  morvel::Event returned;
  std::thread thread([&] {
    serving.signal();
    context->serve(0);
    returned.signal();
  });
  // Makes sure the thread is running before the quiet wait; otherwise a slow start could pass for
  // an endless serve.
  ASSERT_TRUE(serving.wait(kWait));
  EXPECT_FALSE(returned.wait(kQuiet));
  context->shutdown();
  EXPECT_TRUE(returned.wait(kWait));
  thread.join();
  context->release();
}

// Shows the two things beforeServe needs, one after the other: it throws without a name, throws
// again with a name but no registry, and succeeds once both are there. A failed attempt leaves the
// context usable.
TEST(ServerContextTest, BeforeServeNeedsANameAndARegistryAndAnUnservedContextDiesQuietly) {
  ServerContextImpl::shared_pointer context = ServerContextImpl::create();
  EXPECT_THROW(context->beforeServe(), std::logic_error);
  context->setChannelProviderName("anything");
  EXPECT_EQ(context->getChannelProviderName(), "anything");
  EXPECT_THROW(context->beforeServe(), std::logic_error);
  context->attachChannelAccess(getChannelAccess());
  context->beforeServe();
  EXPECT_EQ(context->getChannelCount(), 0u);
  // Dropped after beforeServe but with no serve, shutdown or release, and on the next line without
  // even beforeServe: the destructor has to cope with both.
  context.reset();
  ServerContextImpl::create().reset();
}

// At process exit the client is stopped from an exit hook while a server still serves and
// a channel is connected: the process must end normally.
void stopClient(void*) {
  ClientFactory::stop();
}

TEST(ClientExitTest, StopFromAnExitHookWhileAServerServes) {
  // In this style the child process runs the test program afresh up to this test instead of going
  // on from a bare fork, which matters in a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so its exit leaves the other tests alone. The hook is
  // registered before server and channel exist, and std::exit runs it while both are alive. If no
  // connection comes, _Exit(3) leaves without running hooks, so that failure has a code of its
  // own; a crash or a hang while stopping would also miss the expected 0.
  EXPECT_EXIT(
      {
        ClientFactory::start();
        tarvicAtExit(stopClient, nullptr);
        auto provider = std::make_shared<EchoProvider>("echoExit", std::set<String>{"exit1"});
        registerChannelProviderFactory(std::make_shared<EchoFactory>(provider));
        // Never stopped: it still serves while the process exits. Held by statics so that
        // the leak checker sees them as reachable.
        static ServerRunner* server = new ServerRunner("echoExit");
        static auto requester = std::make_shared<RecordingChannelRequester>();
        static ChannelPtr channel =
            getChannelAccess()->getProvider("lantra")->createChannel("exit1", requester, 0);
        (void)server;
        if (!requester->connected.wait(kWait))
          std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
