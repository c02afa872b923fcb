/*
 * Checks how a local provider passes channel look-ups and creations on to the delegates registered
 * with it by name. A test registers recording delegates, calls the local provider as a client
 * would, and compares the pointer it gets back with the one the delegate kept, which shows who
 * answered. The delegates also log name, requester and priority, so a test can see what was passed
 * on and what was not. A separate requester counts call-backs, to show that the local provider
 * makes none itself. Delegate hooks and the throw flag must be set before the call they are meant
 * to affect.
 */
#include "pv/channelProviderLocal.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pv/channelBase.h"

namespace tarvic {
namespace vendral {

// Makes instances for the tests; in the library only the server runner does.
class ChannelProviderLocalTestPeer {
 public:
  // Calls the constructor from inside this class, because std::make_shared would call it from
  // library code, without the access rights this class has.
  static ChannelProviderLocalPtr create() {
    return ChannelProviderLocalPtr(new ChannelProviderLocal());
  }
};

}  // namespace vendral
}  // namespace tarvic

namespace {

using tarvic::lantra::ChannelBase;
using tarvic::lantra::ChannelBaseProvider;
using tarvic::lantra::ChannelFind;
using tarvic::lantra::ChannelFindPtr;
using tarvic::lantra::ChannelFindRequester;
using tarvic::lantra::ChannelFindRequesterPtr;
using tarvic::lantra::ChannelProvider;
using tarvic::lantra::ChannelProviderPtr;
using tarvic::lantra::ChannelPtr;
using tarvic::lantra::ChannelRequester;
using tarvic::lantra::ChannelRequesterPtr;
using tarvic::morvel::MessageType;
using tarvic::morvel::Status;
using tarvic::vendral::ChannelProviderLocal;
using tarvic::vendral::ChannelProviderLocalPtr;
using tarvic::vendral::ChannelProviderLocalTestPeer;

// Counts every call-back; the local provider itself must never make one.
class CountingRequester : public ChannelRequester, public ChannelFindRequester {
 public:
  std::string getRequesterName() override { return "countingRequester"; }
  void message(const std::string&, MessageType) override { ++calls; }
  void channelCreated(const Status&, const ChannelPtr&) override { ++calls; }
  void channelStateChange(const ChannelPtr&, tarvic::lantra::Channel::ConnectionState) override {
    ++calls;
  }
  void channelFindResult(const Status&, const ChannelFindPtr&, bool) override { ++calls; }
  // One total for both requester roles, so zero rules out channel and find call-backs alike.
  // Asking for the requester name is not counted.
  int calls = 0;
};

// Does nothing when used; the tests only compare its address.
class StubFind : public ChannelFind {
 public:
  std::shared_ptr<ChannelProvider> getChannelProvider() override { return nullptr; }
  void cancel() override {}
  void destroy() override {}
};

// A delegate that records each call and returns objects of its own, so that a test can see
// which delegate answered, with which arguments.
class RecordingProvider : public ChannelBaseProvider {
 public:
  struct Call {
    std::string kind;
    std::string channelName;
    // Kept only for comparing. CountingRequester has two bases at different addresses, so "find"
    // logs the ChannelFindRequester part and "create" the ChannelRequester part; a test must cast
    // to the same base before it compares.
    const void* requester;
    // -1 for "find", which takes no priority.
    short priority;
  };

  explicit RecordingProvider(const std::string& name)
      : ChannelBaseProvider(name), find(std::make_shared<StubFind>()) {}

  // Logs before it throws or runs the hook, so a failed call still shows up in calls(). The log's
  // mutex is free again by the time the hook runs.
  ChannelFindPtr channelFind(const std::string& channelName,
                             const ChannelFindRequesterPtr& requester) override {
    record({"find", channelName, requester.get(), -1});
    if (throwOnCall)
      throw std::runtime_error("delegate failed");
    if (onCall)
      onCall();
    return find;
  }
  ChannelPtr createChannel(const std::string& channelName, const ChannelRequesterPtr& requester,
                           short priority) override {
    record({"create", channelName, requester.get(), priority});
    if (throwOnCall)
      throw std::runtime_error("delegate failed");
    if (onCall)
      onCall();
    ChannelPtr channel = std::make_shared<ChannelBase>(getPtrSelf(), requester, channelName);
    // Held weakly, so that the recorder does not keep a channel alive after the test lets go of
    // it.
    lastChannel = channel;
    return channel;
  }
  ChannelPtr createChannel(const std::string& channelName, const ChannelRequesterPtr& requester,
                           short priority, const std::string&) override {
    // Drops the address and logs through the three-argument form, so one call makes one "create"
    // entry whichever form was used.
    return createChannel(channelName, requester, priority);
  }
  void destroy() override {
    // Counts repeated calls too, which lets a test see one destroy per table entry.
    ++destroyCount;
    ChannelBaseProvider::destroy();
  }

  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls_;
  }

  // The same object for every find on this delegate, so pointer equality identifies the delegate
  // that answered.
  const ChannelFindPtr find;
  std::weak_ptr<tarvic::lantra::Channel> lastChannel;
  int destroyCount = 0;
  // Checked before onCall: with both set, the call throws and the hook does not run.
  bool throwOnCall = false;
  std::function<void()> onCall;

 private:
  void record(const Call& call) {
    std::lock_guard<std::mutex> guard(mutex);
    calls_.push_back(call);
  }
  std::mutex mutex;
  std::vector<Call> calls_;
};

class ChannelProviderLocalTest : public ::testing::Test {
 protected:
  ChannelProviderLocalTest()
      : local(ChannelProviderLocalTestPeer::create()),
        p(std::make_shared<RecordingProvider>("P")),
        q(std::make_shared<RecordingProvider>("Q")),
        requester(std::make_shared<CountingRequester>()) {}

  ChannelProviderLocalPtr local;
  std::shared_ptr<RecordingProvider> p;
  std::shared_ptr<RecordingProvider> q;
  std::shared_ptr<CountingRequester> requester;
};

TEST_F(ChannelProviderLocalTest, NewInstanceFindsNothingAndTellsNobody) {
  EXPECT_EQ(local->getProviderName(), "local");
  EXPECT_FALSE(local->channelFind("any", requester));
  EXPECT_FALSE(local->createChannel("any", requester, 0));
  EXPECT_FALSE(local->createChannel("any", requester, 0, "127.0.0.1"));
  EXPECT_EQ(requester->calls, 0);
}

TEST_F(ChannelProviderLocalTest, DelegatesByNameWithPriorityZero) {
  local->registerProvider("pChannel", p);
  local->registerProvider("qChannel", q);

  ChannelPtr channel = local->createChannel("qChannel", requester, 5);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel, q->lastChannel.lock());
  ASSERT_EQ(q->calls().size(), 1u);
  EXPECT_EQ(q->calls()[0].channelName, "qChannel");
  EXPECT_EQ(q->calls()[0].requester, static_cast<ChannelRequester*>(requester.get()));
  // The 5 given above does not reach the delegate, which sees 0.
  EXPECT_EQ(q->calls()[0].priority, 0);

  EXPECT_EQ(local->channelFind("pChannel", requester), p->find);
  ASSERT_EQ(p->calls().size(), 1u);
  EXPECT_EQ(p->calls()[0].kind, "find");
  EXPECT_EQ(p->calls()[0].requester, static_cast<ChannelFindRequester*>(requester.get()));
  // Still only the create from above: the find for "pChannel" did not touch q.
  EXPECT_EQ(q->calls().size(), 1u);
  // The delegates alone answer the requester; these record instead.
  EXPECT_EQ(requester->calls, 0);
  channel->destroy();
}

TEST_F(ChannelProviderLocalTest, FirstRegistrationOfANameWins) {
  local->registerProvider("shared", p);
  local->registerProvider("shared", q);
  EXPECT_EQ(local->channelFind("shared", requester), p->find);
  ChannelPtr channel = local->createChannel("shared", requester, 0);
  EXPECT_EQ(channel, p->lastChannel.lock());
  // One find and one create, both answered by the earlier entry.
  EXPECT_EQ(p->calls().size(), 2u);
  EXPECT_TRUE(q->calls().empty());
  channel->destroy();
}

// The read-only list shows the table as look-ups walk it, empty again after destroy, and
// calls no delegate.
TEST_F(ChannelProviderLocalTest, ListRegistrationsShowsTheTableInLookUpOrder) {
  EXPECT_TRUE(local->listRegistrations().empty());
  local->registerProvider("shared", p);
  local->registerProvider("other", q);
  // A repeated name is kept as a third entry, although look-ups for "shared" stop at the first.
  local->registerProvider("shared", q);
  const std::vector<ChannelProviderLocal::Registration> table = local->listRegistrations();
  const struct {
    const char* name;
    RecordingProvider* provider;
  } expected[] = {{"shared", p.get()}, {"other", q.get()}, {"shared", q.get()}};
  ASSERT_EQ(table.size(), 3u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].channelName, expected[i].name);
    EXPECT_EQ(table[i].provider.get(), expected[i].provider);
  }
  EXPECT_TRUE(p->calls().empty());
  EXPECT_TRUE(q->calls().empty());
  local->destroy();
  EXPECT_TRUE(local->listRegistrations().empty());
}

TEST_F(ChannelProviderLocalTest, NamesMatchExactly) {
  local->registerProvider("pv1", p);
  // Variants in case, added spaces, and shorter or longer names: neither folding, trimming nor
  // prefix matching may find "pv1".
  for (const char* name : {"PV1", "Pv1", "pv1 ", " pv1", "pv", "pv10", ""}) {
    SCOPED_TRACE(std::string("looking up '") + name + "'");
    EXPECT_FALSE(local->channelFind(name, requester));
    EXPECT_FALSE(local->createChannel(name, requester, 0));
  }
  EXPECT_TRUE(p->calls().empty());
  EXPECT_EQ(requester->calls, 0);
}

TEST_F(ChannelProviderLocalTest, FourArgumentFormIgnoresTheAddress) {
  local->registerProvider("pChannel", p);
  for (const char* address : {"", "127.0.0.1:5075", "anything at all"}) {
    SCOPED_TRACE(std::string("address '") + address + "'");
    ChannelPtr channel = local->createChannel("pChannel", requester, 7, address);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel, p->lastChannel.lock());
    EXPECT_EQ(p->calls().back().priority, 0);
    EXPECT_FALSE(local->createChannel("other", requester, 7, address));
    channel->destroy();
  }
  // One create per address; the look-ups of "other" reached no delegate.
  EXPECT_EQ(p->calls().size(), 3u);
}

TEST_F(ChannelProviderLocalTest, DestroyDestroysEachEntryAndEmptiesTheTable) {
  local->registerProvider("first", p);
  local->registerProvider("second", p);
  local->registerProvider("third", q);
  local->destroy();
  // p stands in the table under two names and is destroyed once per entry, not once per provider.
  EXPECT_EQ(p->destroyCount, 2);
  EXPECT_EQ(q->destroyCount, 1);
  EXPECT_FALSE(local->channelFind("first", requester));
  EXPECT_FALSE(local->createChannel("third", requester, 0));
  EXPECT_TRUE(p->calls().empty());
  EXPECT_EQ(local->getProviderName(), "local");

  // The table is already empty, so a second destroy reaches no delegate and the counts stay at 2
  // and 1.
  local->destroy();
  EXPECT_EQ(p->destroyCount, 2);
  EXPECT_EQ(q->destroyCount, 1);

  // Still usable: new entries are searched.
  local->registerProvider("again", q);
  EXPECT_EQ(local->channelFind("again", requester), q->find);
}

TEST_F(ChannelProviderLocalTest, ReleasingTheProviderDoesNotDestroyTheDelegates) {
  std::weak_ptr<RecordingProvider> watch = p;
  local->registerProvider("pChannel", p);
  local.reset();
  EXPECT_EQ(p->destroyCount, 0);
  // Drops the fixture's own reference. The delegate can only expire now if the table released its
  // reference along with the local provider.
  p.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ChannelProviderLocalTest, DelegateMayCallBackFromTheSameThread) {
  local->registerProvider("pChannel", p);
  ChannelProviderLocal* raw = local.get();
  // Changes the table while a look-up is still inside the delegate. This would hang if the local
  // provider held a lock during the call that its own thread could not take again.
  p->onCall = [raw, this] { raw->registerProvider("added", q); };
  EXPECT_EQ(local->channelFind("pChannel", requester), p->find);
  p->onCall = nullptr;
  EXPECT_EQ(local->channelFind("added", requester), q->find);
}

// The registration after the two throws runs on another thread because a recursive lock left held
// could be taken again by the thread that threw, which would hide the mistake.
TEST_F(ChannelProviderLocalTest, DelegateExceptionPassesThroughAndFreesTheLock) {
  local->registerProvider("pChannel", p);
  p->throwOnCall = true;
  EXPECT_THROW(local->channelFind("pChannel", requester), std::runtime_error);
  EXPECT_THROW(local->createChannel("pChannel", requester, 0), std::runtime_error);
  // Another thread can take the lock again.
  std::thread other([this] { local->registerProvider("qChannel", q); });
  // Joined before the look-up so that the entry is in place; a lock still held would show up as a
  // hang here, not as a failed check.
  other.join();
  EXPECT_EQ(local->channelFind("qChannel", requester), q->find);
}

}  // namespace
