// ServiceChannelRPC with its record, channel and request objects, and the library's main
// road in one process: publish, register, find, connect, request, answer, tear down.
#include "pv/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "lantra/channelAccess.h"
#include "morvel/createRequest.h"
#include "morvel/pvData.h"
#include "pv/channelBase.h"
#include "pv/pvServiceProvider.h"
#include "recording.h"

namespace servicetest {
namespace {

using tarvic::lantra::ChannelBaseProviderFactory;
using tarvic::lantra::ChannelProvider;
using tarvic::lantra::ChannelRPCRequester;
using tarvic::morvel::PVDouble;
using tarvic::morvel::PVScalar;
using tarvic::morvel::StructureBuilder;
using tarvic::vendral::PVServiceProvider;
using tarvic::vendral::PVServiceProviderPtr;
using tarvic::vendral::ServiceChannelRPC;
using tarvic::vendral::ServiceRPC;

// A service that records every request and answers as told: by default Status::Ok with
// {double value = a + b} for an argument with a and b, the argument itself otherwise.
class RecordingService : public ServiceRPC {
 public:
  // Only counts, so a destroyed service keeps answering; TheHandleNeverWithdrawsTheService depends
  // on that when it sends requests after the count has reached 1.
  void destroy() override { ++destroyCount; }
  // The steps run in a fixed order: record the call, run during, throw if failWith is set, refuse
  // if answerWith is an error, otherwise answer. Because recording comes first, a request that
  // throws or is refused still counts. The answer is given inside this call, on the caller's
  // thread, so a test can look at its requester as soon as request returns.
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    ++requestCount;
    lastRequester = requester;
    lastArgument = argument;
    requestThread = std::this_thread::get_id();
    // Runs while the caller is still inside request and before any answer is sent, so a test can
    // observe the state that holds during a service call.
    if (during)
      during();
    // Thrown before any requestDone, so the requester hears nothing about this request and the
    // exception is the only result.
    if (failWith)
      throw std::runtime_error(failWith);
    // An error is answered with a null structure, and the fields of the argument are not looked
    // at.
    if (!answerWith.isOK()) {
      requester->requestDone(answerWith, nullptr);
      return;
    }
    // Tests often pass a null argument. Both lookups then give null and the last branch answers
    // Status::Ok with a null response.
    std::shared_ptr<PVScalar> a = argument ? argument->getSubField<PVScalar>("a") : nullptr;
    std::shared_ptr<PVScalar> b = argument ? argument->getSubField<PVScalar>("b") : nullptr;
    // Both fields must be present; with only one of them the argument is echoed. Any scalar type
    // is accepted and converted to double, so a = 20 and b = 22 give value = 42.
    if (a && b) {
      PVStructurePtr response = StructureBuilder().add("value", tarvic::morvel::pvDouble).create();
      response->getSubField<PVDouble>("value")->put(a->getAs<double>() + b->getAs<double>());
      requester->requestDone(Status::Ok, response);
    } else {
      requester->requestDone(Status::Ok, argument);
    }
  }

  std::atomic<int> requestCount{0};
  std::atomic<int> destroyCount{0};
  // Weak, so that recording a requester does not prolong its life and disturb the tests that check
  // what is freed.
  std::weak_ptr<ChannelRPCRequester> lastRequester;
  PVStructurePtr lastArgument;
  std::thread::id requestThread;
  // Empty by default. Tests store lambdas that capture their local variables by reference, so no
  // request may arrive after those variables are gone.
  std::function<void()> during;
  // Null means do not throw. The text is not copied here, so it has to outlive the requests; a
  // string literal does.
  const char* failWith = nullptr;
  Status answerWith = Status::Ok;
};

// Builds the argument that RecordingService adds up: the field names a and b must match the ones
// its request looks for.
PVStructurePtr sumArgument(double a, double b) {
  PVStructurePtr arg = StructureBuilder()
                           .add("a", tarvic::morvel::pvDouble)
                           .add("b", tarvic::morvel::pvDouble)
                           .create();
  arg->getSubField<PVDouble>("a")->put(a);
  arg->getSubField<PVDouble>("b")->put(b);
  return arg;
}

// The tests share one provider, and a name stays published after its handle is gone. A name used
// twice in the same process could therefore be found, or served, by an earlier test's service,
// which is why each test picks a different one.
class ServiceChannelRPCTest : public ::testing::Test {
 protected:
  // Publishes a fresh service under a name of this test's own.
  void publish(const std::string& channelName) {
    name = channelName;
    service = std::make_shared<RecordingService>();
    // Constructing the handle is what publishes. It is kept in the fixture because dropping it
    // calls destroy on the service, which would upset tests that count those calls.
    handle = std::make_shared<ServiceChannelRPC>(name, service);
  }
  // Uses the name stored by publish, so publish has to come first.
  Channel::shared_pointer connect(const std::shared_ptr<RecordingRequester>& r) {
    return provider->createChannel(name, r, ChannelProvider::PRIORITY_DEFAULT);
  }
  bool found(const std::string& channelName) {
    // A fresh requester for each search, so lastCall can only be the answer to this one. Reading
    // it straight away relies on channelFind calling back before it returns.
    auto r = std::make_shared<RecordingRequester>();
    provider->channelFind(channelName, r);
    return r->lastCall().wasFound;
  }

  PVServiceProviderPtr provider = PVServiceProvider::getPVServiceProvider();
  std::string name;
  // The test's own pointer, so the counters can still be read after the handle has been dropped.
  std::shared_ptr<RecordingService> service;
  std::shared_ptr<ServiceChannelRPC> handle;
};

TEST_F(ServiceChannelRPCTest, AnEmptyServiceIsRejectedAndNothingIsPublished) {
  // Caught by hand rather than with EXPECT_THROW because the message matters too: it has to
  // contain the rejected channel name.
  try {
    ServiceChannelRPC rejected("rejected.service", nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("rejected.service"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(found("rejected.service"));
}

TEST_F(ServiceChannelRPCTest, PublishingMakesTheNameFoundExactly) {
  // Looked up before publishing as well, so that the later hit can only come from publish.
  EXPECT_FALSE(found("published"));
  publish("published");
  EXPECT_TRUE(found("published"));
  // Differs only in the case of its first letter, so the lookup must be case-sensitive.
  EXPECT_FALSE(found("Published"));
  // The empty name is a name like any other.
  auto emptyNamed = std::make_shared<ServiceChannelRPC>("", std::make_shared<RecordingService>());
  EXPECT_TRUE(found(""));
}

TEST_F(ServiceChannelRPCTest, ChannelsAreNewPerClientAndServeOnlyRPC) {
  publish("rpc.only");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer first = connect(r);
  Channel::shared_pointer second = connect(r);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->getChannelName(), "rpc.only");
  EXPECT_EQ(first->getProvider(), provider);
  // Both channels were created with the same requester, and each creation reported to it once
  // before returning.
  ASSERT_EQ(r->callCount(), 2u);
  EXPECT_TRUE(r->lastCall().status.isOK());

  // Each can hand out a pointer to itself, which createChannelRPC needs.
  for (auto& c : {first, second}) {
    auto rr = std::make_shared<RecordingRequester>();
    EXPECT_TRUE(c->createChannelRPC(rr, nullptr));
  }
  auto g = std::make_shared<RecordingRequester>();
  // An unsupported operation gives a null pointer and explains itself through the requester's
  // status; it does not throw.
  EXPECT_FALSE(first->createChannelGet(g, nullptr));
  EXPECT_EQ(g->lastCall().status.getMessage(), "ChannelGet not supported");
  // Filled beforehand to show that printInfo neither clears the string nor appends to it.
  std::string out = "kept";
  first->printInfo(&out);
  EXPECT_EQ(out, "kept");
  first->destroy();
  second->destroy();
}

TEST_F(ServiceChannelRPCTest, CreateChannelRPCConnectsAtOnceWhateverTheRequest) {
  publish("rpc.connect");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  PVStructurePtr requests[] = {nullptr, tarvic::morvel::getCreateRequest()->createRequest(
                                            "record[process=true]field()", nullptr)};
  for (const PVStructurePtr& pvRequest : requests) {
    auto rr = std::make_shared<RecordingRequester>();
    ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, pvRequest);
    ASSERT_TRUE(rpc);
    // Exactly one callback, already delivered when createChannelRPC returns, so there is nothing
    // to wait for.
    ASSERT_EQ(rr->callCount(), 1u);
    EXPECT_EQ(rr->lastCall().callback, "channelRPCConnect");
    EXPECT_EQ(rr->lastCall().status, Status::Ok);
    // The object passed to the callback is the very one returned, so a client may use either
    // pointer.
    EXPECT_EQ(rr->channelRPC.lock(), rpc);
  }
  c->destroy();
}

TEST_F(ServiceChannelRPCTest, RequestObjectForwardsNameAndMessagesToItsRequester) {
  publish("rpc.requester");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>("rpc client");
  ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
  EXPECT_EQ(rpc->getRequesterName(), "rpc client");
  rpc->message("careful", tarvic::morvel::errorMessage);
  ASSERT_EQ(rr->messages.size(), 1u);
  EXPECT_EQ(rr->messages[0].first, "careful");
  EXPECT_EQ(rr->messages[0].second, tarvic::morvel::errorMessage);
  c->destroy();
}

// The channel's RPC list holds a request object until the object is destroyed (by itself
// after lastRequest, by its client, or by the channel): only then does dropping the
// client's pointer free it.
TEST_F(ServiceChannelRPCTest, RequestObjectsLeaveTheirChannelOnDestroy) {
  publish("rpc.lifetime");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();

  // Each row ends a request object in its own way; freed says whether the object must be gone once
  // the client's pointer is dropped.
  const struct {
    const char* how;
    std::function<void(const ChannelRPC::shared_pointer&)> end;
    bool freed;
  } rows[] = {
      {"left alone", [](const ChannelRPC::shared_pointer&) {}, false},
      {"request", [](const ChannelRPC::shared_pointer& p) { p->request(nullptr, false); }, false},
      {"lastRequest", [](const ChannelRPC::shared_pointer& p) { p->request(nullptr, true); }, true},
      {"destroy", [](const ChannelRPC::shared_pointer& p) { p->destroy(); }, true},
      {"destroy twice",
       [](const ChannelRPC::shared_pointer& p) {
         // The second call must do no harm although the object has already left the channel's
         // list.
         p->destroy();
         p->destroy();
       },
       true},
  };
  std::vector<std::weak_ptr<ChannelRPC>> kept;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    std::weak_ptr<ChannelRPC> weak;
    {
      // This pointer ends with the inner block. After that only the channel's list can keep the
      // object alive, which is what the weak pointer then shows.
      ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
      weak = rpc;
      row.end(rpc);
    }
    EXPECT_EQ(weak.expired(), row.freed);
    // Collects the objects the channel still holds, here those of "left alone" and "request". A
    // new row with freed = false changes the count expected below.
    if (!row.freed)
      kept.push_back(weak);
  }
  // Destroying the channel destroys the ones still listed.
  ASSERT_EQ(kept.size(), 2u);
  c->destroy();
  for (auto& w : kept)
    EXPECT_TRUE(w.expired());
}

TEST_F(ServiceChannelRPCTest, LastRequestReachesTheServiceBeforeTheObjectLeaves) {
  publish("rpc.last");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();
  ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
  // Lets the test count the owners without becoming one itself.
  std::weak_ptr<ChannelRPC> weak = rpc;
  bool listedDuringRequest = false;
  service->during = [&] {
    // The client's pointer and the channel's list hold it while the service runs.
    listedDuringRequest = weak.use_count() == 2;
  };
  rpc->request(sumArgument(1, 2), true);
  EXPECT_EQ(service->requestCount, 1);
  // Checked before the next request, because during runs again then and overwrites the flag.
  EXPECT_TRUE(listedDuringRequest);
  // The channel's list has let go, and only rpc still owns the object.
  EXPECT_EQ(weak.use_count(), 1);
  // A destroyed request object still hands requests to the service.
  rpc->request(sumArgument(3, 4), false);
  EXPECT_EQ(service->requestCount, 2);
  EXPECT_EQ(rr->callCount(), 3u);  // connect and two answers
  c->destroy();
}

TEST_F(ServiceChannelRPCTest, AThrowingServicePropagatesWithTheMutexReleased) {
  publish("rpc.throws");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();
  ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
  std::weak_ptr<ChannelRPC> weak = rpc;
  service->failWith = "service failed";
  // lastRequest is true here so that the test can tell whether the removal from the channel still
  // happens when the service throws.
  EXPECT_THROW(rpc->request(nullptr, true), std::runtime_error);
  // The lock is tried from another thread because a recursive mutex would let this one in even if
  // it were still held. A mutex left locked would show as a join that never ends, not as a failed
  // expectation.
  std::thread other([&] {
    rpc->lock();
    rpc->unlock();
  });
  other.join();
  // lastRequest did not take effect: the object is still listed.
  rpc.reset();
  // The client's pointer is gone, so the channel's list must be what keeps the object alive.
  EXPECT_FALSE(weak.expired());
  c->destroy();
  EXPECT_TRUE(weak.expired());
}

// A holder of lock() and a request exclude each other: a lock taken while the service runs
// is granted only after the service has returned.
TEST_F(ServiceChannelRPCTest, RequestsRunUnderTheRequestObjectsMutex) {
  publish("rpc.mutex");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();
  ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
  tarvic::morvel::Event entered;
  tarvic::morvel::Event lockerStarted;
  std::atomic<bool> returned{false};
  std::atomic<bool> lockedAfterReturn{false};
  // Declared outside during so that it can be joined after the request. Joining it inside during
  // would deadlock: the thread waits for the mutex that the running request holds.
  std::thread locker;
  service->during = [&] {
    locker = std::thread([&] {
      // Signalled before lock(), since a signal after it could not come until the request had
      // ended, and the wait below would time out.
      lockerStarted.signal();
      rpc->lock();
      // Read while holding the lock, so the value shows whether the service had finished when the
      // lock was granted.
      lockedAfterReturn = returned.load();
      rpc->unlock();
    });
    // On a time-out this leaves only the lambda. The request then goes on, the thread is still
    // joined, and returned stays false.
    ASSERT_TRUE(lockerStarted.wait(10.0));
    // Give the locker a chance to reach lock() while the request still runs.
    for (int i = 0; i < 100; ++i)
      std::this_thread::yield();
    // Set as the last act of during, while the request still holds the mutex.
    returned = true;
  };
  rpc->request(nullptr, false);
  locker.join();
  // A thread that reaches lock() late also reads true, so slow scheduling alone cannot fail this
  // check.
  EXPECT_TRUE(lockedAfterReturn);
  c->destroy();
}

TEST_F(ServiceChannelRPCTest, TheHandleNeverWithdrawsTheService) {
  publish("rpc.handle");
  handle->destroy();
  handle->destroy();
  EXPECT_TRUE(found("rpc.handle"));
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();
  ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
  rpc->request(nullptr, false);
  EXPECT_EQ(service->requestCount, 1);
  // Neither call of handle->destroy() was passed on to the service.
  EXPECT_EQ(service->destroyCount, 0);

  // Dropping the handle destroys the service once; record, channel and request object still
  // hold it and requests still reach it.
  handle.reset();
  // This one call comes from the handle's destruction, even though destroy had been called on the
  // handle twice before.
  EXPECT_EQ(service->destroyCount, 1);
  EXPECT_TRUE(found("rpc.handle"));
  rpc->request(nullptr, false);
  EXPECT_EQ(service->requestCount, 2);
  // A client that arrives after the handle is gone must be served like an earlier one.
  Channel::shared_pointer later = connect(r);
  ASSERT_TRUE(later);
  // The request object is a temporary; passing true takes it off the channel's list, so nothing
  // keeps it after this statement.
  later->createChannelRPC(rr, nullptr)->request(nullptr, true);
  EXPECT_EQ(service->requestCount, 3);
  EXPECT_EQ(service->destroyCount, 1);
  c->destroy();
  later->destroy();
}

TEST_F(ServiceChannelRPCTest, TwoHandlesUnderOneNameBothPublish) {
  publish("rpc.shared.name");
  auto other = std::make_shared<RecordingService>();
  auto otherHandle = std::make_shared<ServiceChannelRPC>("rpc.shared.name", other);
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = connect(r);
  auto rr = std::make_shared<RecordingRequester>();
  c->createChannelRPC(rr, nullptr)->request(nullptr, true);
  // Which of the two services is chosen is left open. The sum only demands that exactly one of
  // them got the request, not both and not neither.
  EXPECT_EQ(service->requestCount + other->requestCount, 1);
  c->destroy();
}

// A client's channel and request objects are freed once it has destroyed and released
// them, while the service stays published.
TEST_F(ServiceChannelRPCTest, ATornDownClientLeavesNothingBehind) {
  publish("rpc.teardown");
  // Declared outside the block, so they can be checked after every strong pointer of the client
  // has ended.
  std::weak_ptr<Channel> weakChannel;
  std::weak_ptr<ChannelRPC> weakRPC;
  {
    auto r = std::make_shared<RecordingRequester>();
    Channel::shared_pointer c = connect(r);
    auto rr = std::make_shared<RecordingRequester>();
    ChannelRPC::shared_pointer rpc = c->createChannelRPC(rr, nullptr);
    weakChannel = c;
    weakRPC = rpc;
    // Not a last request, so the object stays listed and it is the channel's destroy that must
    // release it.
    rpc->request(nullptr, false);
    c->destroy();
  }
  EXPECT_TRUE(weakRPC.expired());
  EXPECT_TRUE(weakChannel.expired());
  EXPECT_TRUE(found("rpc.teardown"));
}

// The main road: a service published with ServiceChannelRPC, the provider offered through
// a factory, and a client that takes "pvService" from the registry by name.
TEST(ServiceMainRoadTest, RequestsAndAnswersFromEndToEnd) {
  auto service = std::make_shared<RecordingService>();
  auto handle = std::make_shared<ServiceChannelRPC>("mainRoad.sum", service);
  // Wraps the same provider that ServiceChannelRPC publishes into, which is why the client below
  // can find "mainRoad.sum" through the registry.
  auto factory =
      std::make_shared<ChannelBaseProviderFactory>(PVServiceProvider::getPVServiceProvider());
  // Has to precede getProvider, which finds "pvService" only while the factory is registered.
  factory->registerSelf();

  std::weak_ptr<Channel> weakChannel;
  std::weak_ptr<ChannelRPC> weakRPC;
  {
    ChannelProvider::shared_pointer provider =
        tarvic::lantra::getChannelAccess()->getProvider("pvService");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->getProviderName(), "pvService");

    auto finder = std::make_shared<RecordingRequester>();
    provider->channelFind("mainRoad.sum", finder);
    ASSERT_EQ(finder->callCount(), 1u);
    EXPECT_TRUE(finder->lastCall().wasFound);
    EXPECT_TRUE(finder->lastCall().status.isOK());

    auto channelRequester = std::make_shared<RecordingRequester>();
    Channel::shared_pointer channel = provider->createChannel("mainRoad.sum", channelRequester,
                                                              ChannelProvider::PRIORITY_DEFAULT);
    ASSERT_TRUE(channel);
    ASSERT_EQ(channelRequester->callCount(), 1u);
    EXPECT_EQ(channelRequester->lastCall().status, Status::Ok);
    EXPECT_EQ(channelRequester->channel.lock(), channel);
    weakChannel = channel;

    auto rpcRequester = std::make_shared<RecordingRequester>("mainRoad client");
    PVStructurePtr pvRequest =
        tarvic::morvel::getCreateRequest()->createRequest("record[process=true]field()", nullptr);
    ChannelRPC::shared_pointer rpc = channel->createChannelRPC(rpcRequester, pvRequest);
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpcRequester->lastCall().callback, "channelRPCConnect");
    EXPECT_EQ(rpcRequester->lastCall().status, Status::Ok);
    weakRPC = rpc;

    // The sums are 3, 2 and 1000001, covering a negative and a fractional operand; all of them are
    // exact in a double.
    const double sums[][2] = {{1, 2}, {2.5, -0.5}, {1e6, 1}};
    for (const auto& operands : sums) {
      rpc->request(sumArgument(operands[0], operands[1]), false);
      Call answer = rpcRequester->lastCall();
      EXPECT_EQ(answer.callback, "requestDone");
      EXPECT_EQ(answer.status, Status::Ok);
      // The answer arrives on the calling thread, inside request, which is why it can be read
      // without waiting.
      EXPECT_EQ(answer.thread, std::this_thread::get_id());
      // Stops the test here on a null response, which the next line would dereference.
      ASSERT_TRUE(rpcRequester->responses.back());
      EXPECT_DOUBLE_EQ(rpcRequester->responses.back()->getSubField<PVDouble>("value")->get(),
                       operands[0] + operands[1]);
    }
    // The service was handed the client's own requester, not a wrapper around it.
    EXPECT_EQ(service->lastRequester.lock(), rpcRequester);

    // An error status from the service reaches the requester unchanged.
    const Status refusal(Status::STATUSTYPE_ERROR, "sum: operand out of range");
    service->answerWith = refusal;
    rpc->request(sumArgument(0, 0), false);
    EXPECT_EQ(rpcRequester->lastCall().status, refusal);
    EXPECT_FALSE(rpcRequester->responses.back());

    // Restored first, otherwise the last request would be refused as well.
    service->answerWith = Status::Ok;
    rpc->request(sumArgument(20, 22), true);
    EXPECT_DOUBLE_EQ(rpcRequester->responses.back()->getSubField<PVDouble>("value")->get(), 42);
    // Three sums, one refusal and the last request make five.
    EXPECT_EQ(service->requestCount, 5);
    // The same five answers plus the channelRPCConnect callback.
    EXPECT_EQ(rpcRequester->callCount(), 6u);

    channel->destroy();
  }
  EXPECT_TRUE(weakRPC.expired());
  EXPECT_TRUE(weakChannel.expired());

  // Undoes registerSelf, so that later tests in this process do not find the provider in the
  // registry.
  factory->unregisterSelf();
  EXPECT_FALSE(tarvic::lantra::getChannelAccess()->getProvider("pvService"));
  // The published record is still there, so the single destroy call counted next comes from the
  // handle and not from the service being withdrawn.
  handle.reset();
  EXPECT_EQ(service->destroyCount, 1);
}

}  // namespace
}  // namespace servicetest
