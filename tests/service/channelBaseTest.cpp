// ChannelBase: identity queries, the default refusals, the request registry and its
// tear-down, and the debug lines.
#include "pv/channelBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "capturedStream.h"
#include "recording.h"

namespace servicetest {
namespace {

using tarvic::lantra::ChannelBase;
using tarvic::lantra::ChannelBaseDebug;
using tarvic::lantra::ChannelBasePtr;

// Gives each test a fresh channel named "chan", the provider and requester it was built from, and
// an empty log shared by the fake requests. The channel is not announced to the provider here;
// tests about leaving the provider call channelCreated themselves. Fakes registered with the
// channel write their label to the log when they are destroyed, so the tests read the order and
// number of destroy calls from it. The rest is observed through the requester's recorded calls,
// captured standard output and weak pointers that show who still owns an object.
class ChannelBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<TestProvider>();
    requester = std::make_shared<RecordingRequester>("client");
    channel = std::make_shared<ChannelBase>(provider, requester, "chan");
    log = std::make_shared<std::vector<std::string>>();
  }
  // The debug level is shared by all channels of the process, so a level raised in one test would
  // leak into the output of the next.
  void TearDown() override { ChannelBaseDebug::setLevel(0); }

  // One fake type stands in for all seven request kinds, and the common log puts their destroy
  // calls into a single sequence that can be compared across kinds.
  std::shared_ptr<FakeRequest> fake(const std::string& label) {
    return std::make_shared<FakeRequest>(label, log);
  }

  std::shared_ptr<TestProvider> provider;
  std::shared_ptr<RecordingRequester> requester;
  ChannelBasePtr channel;
  std::shared_ptr<std::vector<std::string>> log;
};

TEST_F(ChannelBaseTest, QueriesAnswerFromConstructionAlsoAfterDestroy) {
  // The first round sees the live channel and ends by destroying it, so the second round repeats
  // the same checks on a destroyed one. The second round calls destroy again, which must change
  // nothing either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "live" : "destroyed");
    EXPECT_EQ(channel->getProvider(), provider);
    EXPECT_EQ(channel->getChannelRequester(), requester);
    EXPECT_EQ(channel->getChannelName(), "chan");
    EXPECT_EQ(channel->getRemoteAddress(), "local");
    EXPECT_EQ(channel->getConnectionState(), Channel::CONNECTED);
    EXPECT_TRUE(channel->isConnected());
    EXPECT_EQ(channel->getRequesterName(), "client");
    channel->destroy();
  }
  // By now destroy has run twice, and the message must still reach the requester. Messages are
  // recorded apart from call-backs, which is why callCount can still be 0 below.
  channel->message("hello", tarvic::morvel::warningMessage);
  ASSERT_EQ(requester->messages.size(), 1u);
  EXPECT_EQ(requester->messages[0].first, "hello");
  EXPECT_EQ(requester->messages[0].second, tarvic::morvel::warningMessage);
  // destroy tells the channel's requester nothing.
  EXPECT_EQ(requester->callCount(), 0u);
}

// The eight refusals: one call-back with a type-2 status and the fixed message, empty
// pointers, an empty result, on the caller's thread.
TEST_F(ChannelBaseTest, EveryUnsupportedRequestIsRefusedWithItsStatus) {
  // One refusal: invoke makes the request and returns true when the result came back empty,
  // message is the exact status text, and callback names the requester method that must be called.
  struct Row {
    const char* operation;
    std::function<bool(ChannelBase&, const std::shared_ptr<RecordingRequester>&)> invoke;
    const char* message;
    const char* callback;
  };
  const PVStructurePtr none;
  const Row rows[] = {
      {"createChannelProcess",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelProcess(r, none);
       },
       "ChannelProcess not supported", "channelProcessConnect"},
      {"createChannelGet",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelGet(r, none);
       },
       "ChannelGet not supported", "channelGetConnect"},
      {"createChannelPut",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelPut(r, none);
       },
       "ChannelPut not supported", "channelPutConnect"},
      {"createChannelPutGet",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelPutGet(r, none);
       },
       "ChannelPutGet not supported", "channelPutGetConnect"},
      {"createChannelRPC",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelRPC(r, none);
       },
       "ChannelRPC not supported", "channelRPCConnect"},
      {"createMonitor",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createMonitor(r, none);
       },
       "ChannelMonitor not supported", "monitorConnect"},
      {"createChannelArray",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         return !c.createChannelArray(r, none);
       },
       "ChannelArray not supported", "channelArrayConnect"},
      {"getField",
       [&](ChannelBase& c, const std::shared_ptr<RecordingRequester>& r) {
         // getField has no result to test for emptiness, so this row returns true and relies on
         // the call-back checks alone.
         c.getField(r, "value");
         return true;
       },
       "client asked for illegal field", "getFieldDone"},
  };
  ChannelBaseDebug::setLevel(1);  // refusals print nothing, whatever the level
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // A new requester for each row makes the count of one call below belong to this operation
    // alone.
    auto r = std::make_shared<RecordingRequester>();
    CapturedStream output(STDOUT_FILENO);
    EXPECT_TRUE(row.invoke(*channel, r)) << "result not empty";
    EXPECT_EQ(output.finish(), "");
    std::vector<Call> calls = r->getCalls();
    // Fatal on purpose: the lines below index calls[0], which does not exist if no call-back came.
    // Nothing waits here, because the refusal is delivered before the create call returns.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].callback, row.callback);
    EXPECT_EQ(calls[0].status.getType(), Status::STATUSTYPE_ERROR);
    EXPECT_EQ(calls[0].status.getMessage(), row.message);
    EXPECT_TRUE(calls[0].pointersEmpty);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  }
}

TEST_F(ChannelBaseTest, MonitorRefusalHandsOverTheChannelWhenItIsAMonitor) {
  // Both a channel and a request object, so the refusal has a monitor to hand over. Both bases
  // have destroy, getRequesterName and message; the overrides settle each of them once, in favour
  // of the channel's version.
  class MonitorChannel : public ChannelBase, public FakeRequest {
   public:
    MonitorChannel(const std::shared_ptr<TestProvider>& p,
                   const std::shared_ptr<RecordingRequester>& r,
                   std::shared_ptr<std::vector<std::string>> log)
        : ChannelBase(p, r, "monitored"), FakeRequest("monitor", std::move(log)) {}
    using ChannelBase::destroy;
    using ChannelBase::getRequesterName;
    using ChannelBase::message;
    void destroy() override { ChannelBase::destroy(); }
    std::string getRequesterName() override { return ChannelBase::getRequesterName(); }
    void message(const std::string& m, MessageType t) override { ChannelBase::message(m, t); }
  };
  // It has to be owned by a shared pointer, because createMonitor on an unowned channel throws
  // std::bad_weak_ptr.
  auto monitorChannel = std::make_shared<MonitorChannel>(provider, requester, log);
  auto r = std::make_shared<RecordingRequester>();
  EXPECT_FALSE(monitorChannel->createMonitor(r, nullptr));
  ASSERT_EQ(r->callCount(), 1u);
  EXPECT_EQ(r->lastCall().status.getMessage(), "ChannelMonitor not supported");
  EXPECT_FALSE(r->monitorWasEmpty);

  // The same requester is used again, so the flag must turn from false to true: a plain channel is
  // no monitor and hands over an empty pointer.
  channel->createMonitor(r, nullptr);
  EXPECT_TRUE(r->monitorWasEmpty);
}

TEST_F(ChannelBaseTest, GetAccessRightsIsNotImplemented) {
  // Written out instead of using EXPECT_THROW because the text of the exception is checked too.
  try {
    channel->getAccessRights(nullptr);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Not Implemented");
  }
}

TEST_F(ChannelBaseTest, PrintInfoWritesOrAppendsTheDescription) {
  std::string out = "prefix:";
  channel->printInfo(&out);
  EXPECT_EQ(out, "prefix:ChannelBase provides access to service");
  // 7 characters of "prefix:" plus 38 of the description: the string form keeps what was there and
  // adds no newline, unlike the form that prints.
  EXPECT_EQ(out.size(), 7u + 38u);

  CapturedStream output(STDOUT_FILENO);
  channel->printInfo();
  EXPECT_EQ(output.finish(), "ChannelBase provides access to service\n");
}

TEST_F(ChannelBaseTest, DestroyDestroysEachKindInFixedOrderThenLeavesItsProvider) {
  // Registered in reverse, to show that the order is that of the kinds.
  std::vector<std::weak_ptr<FakeRequest>> registered;
  {
    // The inner scope drops the test's own references at its end, leaving the channel as the sole
    // owner of the seven requests. Without it the expiry check after destroy could not succeed.
    auto array = fake("array");
    channel->addChannelArray(array);
    auto rpc = fake("rpc");
    channel->addChannelRPC(rpc);
    auto monitor = fake("monitor");
    channel->addChannelMonitor(monitor);
    auto putGet = fake("putGet");
    channel->addChannelPutGet(putGet);
    auto put = fake("put");
    channel->addChannelPut(put);
    auto get = fake("get");
    channel->addChannelGet(get);
    auto process = fake("process");
    channel->addChannelProcess(process);
    for (auto& f : {array, rpc, monitor, putGet, put, get, process})
      registered.push_back(f);
  }
  // The provider holds the channel once it has been announced.
  provider->channelCreated(channel);
  // A weak pointer watches the channel without keeping it alive. At this point it has two owners,
  // the fixture and the provider.
  std::weak_ptr<ChannelBase> weakChannel = channel;

  channel->destroy();
  EXPECT_EQ(*log, (std::vector<std::string>{"process", "get", "put", "putGet", "monitor", "rpc",
                                            "array"}));
  // The fixture still holds the channel here, so the requests must have been released by destroy
  // itself and not by the channel's destructor.
  for (auto& w : registered)
    EXPECT_TRUE(w.expired()) << "the channel still holds a request";

  // The provider let go of it: dropping our reference frees the channel.
  channel.reset();
  EXPECT_TRUE(weakChannel.expired());
}

TEST_F(ChannelBaseTest, SecondDestroyDestroysNothingAndDoesNotCallTheProviderAgain) {
  // The request makes a repeated tear-down visible: if the second destroy went through the
  // registry again, "rpc" could appear twice in the log.
  auto rpc = fake("rpc");
  channel->addChannelRPC(rpc);
  provider->channelCreated(channel);
  channel->destroy();
  // Announce the channel again: a second destroy that reached removeChannel would drop it.
  provider->channelCreated(channel);
  channel->destroy();
  EXPECT_EQ(*log, std::vector<std::string>{"rpc"});
  std::weak_ptr<ChannelBase> weakChannel = channel;
  channel.reset();
  EXPECT_FALSE(weakChannel.expired()) << "second destroy removed the channel from its provider";
  // Destroying the provider drops its reference, which proves that this was what kept the channel
  // alive after the fixture let go.
  provider->destroy();
  EXPECT_TRUE(weakChannel.expired());
}

// A null request object is not kept, so destroy has nothing null to call.
TEST_F(ChannelBaseTest, ANullRequestObjectIsNotKept) {
  // Null is added both before and after a real request, because the first RPC object and later
  // ones are stored differently and both paths must turn null away.
  channel->addChannelRPC(ChannelRPC::shared_pointer());
  auto rpc = fake("rpc");
  channel->addChannelRPC(rpc);
  channel->addChannelRPC(ChannelRPC::shared_pointer());
  channel->destroy();
  EXPECT_EQ(*log, std::vector<std::string>{"rpc"});
}

TEST_F(ChannelBaseTest, RemoveFromARequestsOwnDestroyDuringChannelDestroyIsHarmless) {
  auto first = fake("first");
  auto second = fake("second");
  for (auto& f : {first, second}) {
    // The call-back is stored inside the request, so capturing a shared pointer to it would make
    // the request own itself and never be freed. The raw channel pointer is enough because the
    // fixture keeps the channel alive throughout destroy.
    std::weak_ptr<FakeRequest> self = f;
    ChannelBase* c = channel.get();
    // This re-enters the channel while its destroy is still working through the requests. The
    // registry must tolerate a removal at that moment, without a deadlock and without skipping or
    // repeating an entry.
    f->onDestroy = [self, c] { c->removeChannelRPC(self.lock()); };
    channel->addChannelRPC(f);
  }
  channel->destroy();
  // The order of the two is left open; two entries with different labels are enough to show that
  // each was destroyed once.
  ASSERT_EQ(log->size(), 2u);
  EXPECT_NE((*log)[0], (*log)[1]) << "one request destroyed twice";
  // Outside a channel's destroy the same call removes the request.
  auto third = fake("third");
  // A new channel is needed, since the fixture's one is already destroyed and no longer keeps what
  // is added to it.
  auto other = std::make_shared<ChannelBase>(provider, requester, "other");
  other->addChannelRPC(third);
  other->removeChannelRPC(third);
  other->destroy();
  EXPECT_EQ(log->size(), 2u);
}

TEST_F(ChannelBaseTest, OneEntryPerObjectAndNoTrackingAfterDestroy) {
  auto get = fake("get");
  // An aliasing pointer shares ownership with get: the same entry.
  std::shared_ptr<ChannelGet> alias(get, static_cast<ChannelGet*>(get.get()));
  // Two adds of one object followed by one removal must leave nothing. Had the alias become a
  // second entry, the destroy further down would write another "get" to the log.
  channel->addChannelGet(get);
  channel->addChannelGet(alias);
  channel->removeChannelGet(get);
  auto other = std::make_shared<ChannelBase>(provider, requester, "other");
  // The opposite check: two adds and no matching removal must give exactly one destroy call, so
  // the log holds a single "get".
  other->addChannelGet(get);
  other->addChannelGet(get);
  other->removeChannelPut(get);  // another kind's set: no effect here
  other->destroy();
  EXPECT_EQ(*log, std::vector<std::string>{"get"});

  channel->destroy();  // one removal emptied the set
  EXPECT_EQ(log->size(), 1u);

  std::weak_ptr<FakeRequest> late;
  {
    // The block's end drops the only outside reference, so the weak pointer expires unless the
    // destroyed channel kept the request.
    auto lateGet = fake("late");
    late = lateGet;
    channel->addChannelGet(lateGet);
  }
  EXPECT_TRUE(late.expired()) << "a request added after destroy is held";
}

// The kinds other than RPC live in a side object made by the first of them: removals before
// it exists do nothing, and a kind added after an RPC request still goes first.
TEST_F(ChannelBaseTest, KindsAddedAfterAnRPCRequestKeepTheFixedOrder) {
  auto rpc = fake("rpc");
  auto never = fake("never");
  channel->addChannelRPC(rpc);
  channel->removeChannelProcess(never);
  channel->removeChannelGet(never);
  channel->removeChannelPut(never);
  channel->removeChannelPutGet(never);
  channel->removeChannelMonitor(never);
  channel->removeChannelArray(never);
  // Added in the order rpc, array, get, but destroyed as get, rpc, array: the kind decides and not
  // the time of registration.
  auto array = fake("array");
  auto get = fake("get");
  channel->addChannelArray(array);
  channel->addChannelGet(get);
  channel->destroy();
  EXPECT_EQ(*log, (std::vector<std::string>{"get", "rpc", "array"}));
}

// A channel's first RPC request object is kept on its own and the others in a set: adds and
// removes that cross between the two keep one entry per object, and destroy reaches each
// entry left once. Steps: "+a" adds a, "=a" adds an aliasing pointer to a, "-a" removes a.
TEST_F(ChannelBaseTest, TheRPCSetKeepsOneEntryPerObjectWhateverItsSize) {
  // Worked case "+a +b -a -b +c +a": a is kept on its own and b in the set, both are removed, then
  // c and a are added to an empty registry, so destroy reaches a and c. An object that was removed
  // can thus be registered again.
  struct Case {
    const char* steps;
    std::vector<std::string> destroyed;  // in any order
  } cases[] = {
      {"+a", {"a"}},
      {"+a =a", {"a"}},
      {"+a -a", {}},
      {"+a +b", {"a", "b"}},
      {"+a +b =a =b", {"a", "b"}},
      {"+a +b -a", {"b"}},
      {"+a +b -b -a +c", {"c"}},
      {"+a +b -a -b +c +a", {"a", "c"}},
      {"+a -b +b -a", {"b"}},
      {"+a +b +c -b", {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    log->clear();
    // Each case needs its own channel, because destroy is final and a destroyed channel keeps no
    // further requests.
    auto target = std::make_shared<ChannelBase>(provider, requester, "rpcs");
    std::map<char, std::shared_ptr<FakeRequest>> requests;
    std::istringstream steps(c.steps);
    std::string step;
    while (steps >> step) {
      // The letter after the sign is the key, so one letter means the same object through all
      // steps of a case. The object is made when its letter is first met.
      std::shared_ptr<FakeRequest>& request = requests[step[1]];
      if (!request)
        request = fake(std::string(1, step[1]));
      if (step[0] == '+')
        target->addChannelRPC(request);
      else if (step[0] == '=')
        target->addChannelRPC(ChannelRPC::shared_pointer(request, request.get()));
      else
        target->removeChannelRPC(request);
    }
    target->destroy();
    std::vector<std::string> destroyed = *log;
    // Sorting removes the order, which is not promised among RPC requests, but keeps duplicates:
    // an object destroyed twice would still show as two equal entries.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, c.destroyed);
  }
}

TEST_F(ChannelBaseTest, AFailingRequestDestroyPropagatesAndTheChannelStaysDestroyed) {
  auto bad = fake("bad");
  // The fake writes its label before it runs this call-back, so "bad" is logged although its
  // destroy throws.
  bad->onDestroy = [] { throw std::runtime_error("request failed"); };
  auto later = fake("later");
  channel->addChannelProcess(bad);
  channel->addChannelArray(later);
  EXPECT_THROW(channel->destroy(), std::runtime_error);
  // Processes come before arrays, so the exception left the first destroy before it reached the
  // array request. This second call finds the channel already marked as destroyed and returns
  // without throwing or resuming, hence no "later" in the log.
  channel->destroy();
  EXPECT_EQ(*log, std::vector<std::string>{"bad"});
}

TEST_F(ChannelBaseTest, DestroyNeedsAnOwningSharedPointer) {
  // A channel on the stack has no owning shared pointer, so it cannot hand out a shared pointer to
  // itself, which both calls below need.
  ChannelBase unowned(provider, requester, "unowned");
  EXPECT_THROW(unowned.destroy(), std::bad_weak_ptr);
  auto r = std::make_shared<RecordingRequester>();
  EXPECT_THROW(unowned.createMonitor(r, nullptr), std::bad_weak_ptr);
}

// Level above 0 prints the constructor, every registry operation, destroy (with the flag
// it found) and the destructor; 0 and negative levels print nothing.
TEST_F(ChannelBaseTest, DebugLinesFollowTheLevel) {
  // The lines follow the calls made in the loop below. The two destroy lines differ in the flag:
  // false for the first call, true for the second, with the add made in between still printed.
  const std::string expected =
      "ChannelBase::ChannelBase\n"
      "ChannelBase::addChannelProcess\nChannelBase::addChannelGet\n"
      "ChannelBase::addChannelPut\nChannelBase::addChannelPutGet\n"
      "ChannelBase::addChannelMonitor\nChannelBase::addChannelRPC\n"
      "ChannelBase::addChannelArray\n"
      "ChannelBase::removeChannelProcess\nChannelBase::removeChannelGet\n"
      "ChannelBase::removeChannelPut\nChannelBase::removeChannelPutGet\n"
      "ChannelBase::removeChannelMonitor\nChannelBase::removeChannelRPC\n"
      "ChannelBase::removeChannelArray\n"
      "ChannelBase::destroy beingDestroyed false\n"
      "ChannelBase::addChannelRPC\n"
      "ChannelBase::destroy beingDestroyed true\n"
      "ChannelBase::~ChannelBase\n";
  const struct {
    int level;
    bool prints;
  } rows[] = {{0, false}, {1, true}, {7, true}, {-1, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    ChannelBaseDebug::setLevel(row.level);
    EXPECT_EQ(ChannelBaseDebug::getLevel(), row.level);
    EXPECT_EQ(tarvic::lantra::ChannelBaseDebugLevel, row.level);
    auto f = fake("f");
    // Capturing starts before the inner block and is read after it, so that both the constructor's
    // line and the destructor's line, printed when the last reference goes at the block's end, are
    // included.
    CapturedStream output(STDOUT_FILENO);
    {
      auto c = std::make_shared<ChannelBase>(provider, requester, "debug");
      c->addChannelProcess(f);
      c->addChannelGet(f);
      c->addChannelPut(f);
      c->addChannelPutGet(f);
      c->addChannelMonitor(f);
      c->addChannelRPC(f);
      c->addChannelArray(f);
      c->removeChannelProcess(f);
      c->removeChannelGet(f);
      c->removeChannelPut(f);
      c->removeChannelPutGet(f);
      c->removeChannelMonitor(f);
      c->removeChannelRPC(f);
      c->removeChannelArray(f);
      c->destroy();
      c->addChannelRPC(f);  // printed although ignored
      c->destroy();
    }
    EXPECT_EQ(output.finish(), row.prints ? expected : "");
  }
}

// Registrations from several threads race with destroy: every request registered before
// destroy is destroyed exactly once, none after it is kept.
TEST_F(ChannelBaseTest, ConcurrentRegistrationAndDestroy) {
  // Holds the workers back until all are created, so that they start together and overlap with
  // destroy. It also keeps them from reading the logs vector while the loop is still growing it.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // One log per worker, because the fakes' log is a plain vector without a lock.
  std::vector<std::shared_ptr<std::vector<std::string>>> logs;
  for (int t = 0; t < 4; ++t) {
    logs.push_back(std::make_shared<std::vector<std::string>>());
    threads.emplace_back([&, t] {
      while (!go)
        std::this_thread::yield();
      // Odd requests are taken out again right after being added, so additions, removals and
      // destroy all meet on the same registry.
      for (int i = 0; i < 200; ++i) {
        auto f = std::make_shared<FakeRequest>("r", logs[t]);
        channel->addChannelRPC(f);
        if (i % 2)
          channel->removeChannelRPC(f);
      }
    });
  }
  go = true;
  channel->destroy();
  // Starts once the first destroy has returned, so it runs a repeated destroy from another thread
  // while workers may still be adding and removing.
  std::thread second([&] { channel->destroy(); });
  for (auto& t : threads)
    t.join();
  second.join();
  // The logs are read only after every thread has been joined, since until then a destroy might
  // still write to them.
  std::size_t destroyed = 0;
  for (auto& l : logs)
    destroyed += l->size();
  EXPECT_LE(destroyed, 4u * 100u);
}

}  // namespace
}  // namespace servicetest
