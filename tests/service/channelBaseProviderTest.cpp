// ChannelBaseProvider: reporting searches and creation, the channel set, and destroy.
#include <gtest/gtest.h>

#include "pv/channelBase.h"
#include "recording.h"

namespace servicetest {
namespace {

// Fixture for a provider named "base" and the channels made through it. Each test starts with a
// fresh provider, and create keeps one requester per call so that the call-backs of each channel
// can be read afterwards. The tests cannot look into the provider's set, so they judge membership
// from outside: by a channel's destroyCount after the provider's destroy, or by whether a weak
// pointer to it has expired.
class ChannelBaseProviderTest : public ::testing::Test {
 protected:
  // The requester is stored before createChannel runs, so requesters[i] belongs to the i-th create
  // call, counted from 0. The static cast is unchecked and relies on the provider making
  // CountingChannel objects; an empty result stays empty.
  std::shared_ptr<CountingChannel> create(const std::string& name) {
    auto r = std::make_shared<RecordingRequester>(name);
    requesters.push_back(r);
    return std::static_pointer_cast<CountingChannel>(provider->createChannel(name, r, 0));
  }

  std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>("base");
  std::vector<std::shared_ptr<RecordingRequester>> requesters;
};

TEST_F(ChannelBaseProviderTest, ThreeArgumentCreateChannelForwardsWithAnEmptyAddress) {
  EXPECT_EQ(provider->getProviderName(), "base");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = provider->createChannel("x", r, 5);
  EXPECT_EQ(provider->createCount, 1);
  EXPECT_EQ(provider->lastPriority, 5);
  EXPECT_EQ(provider->lastAddress, "");
  ASSERT_TRUE(c);
  c->destroy();
}

TEST_F(ChannelBaseProviderTest, ChannelFoundReportsFoundOrNotFound) {
  const struct {
    bool found;
    Status::StatusType type;
    const char* message;
  } rows[] = {{true, Status::STATUSTYPE_OK, ""}, {false, Status::STATUSTYPE_ERROR, "pv not found"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.found);
    auto r = std::make_shared<RecordingRequester>();
    provider->channelFound(row.found, r);
    std::vector<Call> calls = r->getCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].callback, "channelFindResult");
    EXPECT_EQ(calls[0].status.getType(), row.type);
    EXPECT_EQ(calls[0].status.getMessage(), row.message);
    // Expected in both rows: even a found report carries empty pointers, so the requester learns
    // the outcome from the status and wasFound.
    EXPECT_TRUE(calls[0].pointersEmpty);
    EXPECT_EQ(calls[0].wasFound, row.found);
  }
}

TEST_F(ChannelBaseProviderTest, ChannelNotCreatedReportsPvNotFound) {
  auto r = std::make_shared<RecordingRequester>();
  // The failure is reported twice, by the empty return value and by one channelCreated call-back
  // with an error status.
  EXPECT_FALSE(provider->createChannel("missing", r, 0));
  std::vector<Call> calls = r->getCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callback, "channelCreated");
  EXPECT_EQ(calls[0].status.getType(), Status::STATUSTYPE_ERROR);
  EXPECT_EQ(calls[0].status.getMessage(), "pv not found");
  EXPECT_TRUE(calls[0].pointersEmpty);
}

TEST_F(ChannelBaseProviderTest, ChannelCreatedKeepsTheChannelAndTellsItsRequester) {
  auto c = create("a");
  std::vector<Call> calls = requesters[0]->getCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callback, "channelCreated");
  EXPECT_TRUE(calls[0].status.isOK());
  EXPECT_EQ(calls[0].status.getType(), Status::STATUSTYPE_OK);
  EXPECT_EQ(requesters[0]->channel.lock(), c);
  std::weak_ptr<CountingChannel> weak = c;
  // With the test's own reference gone, the provider's set has to keep the channel alive until
  // destroy.
  c.reset();
  EXPECT_FALSE(weak.expired()) << "the provider does not hold its channel";
  provider->destroy();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ChannelBaseProviderTest, DestroyDestroysEachChannelOnceInSetOrderAndEmptiesTheList) {
  auto a = create("a");
  auto b = create("b");
  auto order = std::make_shared<std::vector<const CountingChannel*>>();
  // Both channels write to one log, so their relative order can be read from it.
  a->log = order;
  b->log = order;
  // The set's order is the owner order, not the order of creation.
  bool aFirst = a.owner_before(b);
  provider->destroy();
  EXPECT_EQ(*order, (std::vector<const CountingChannel*>{aFirst ? a.get() : b.get(),
                                                         aFirst ? b.get() : a.get()}));
  EXPECT_EQ(a->destroyCount, 1);
  EXPECT_EQ(b->destroyCount, 1);
  provider->destroy();  // the list is empty now
  EXPECT_EQ(a->destroyCount, 1);
  EXPECT_EQ(b->destroyCount, 1);
  // destroy tells the requesters nothing beyond what the channels do (nothing).
  EXPECT_EQ(requesters[0]->callCount(), 1u);
}

TEST_F(ChannelBaseProviderTest, ADestroyedChannelLeavesTheList) {
  auto a = create("a");
  auto b = create("b");
  // This takes a out of the provider's set, so the provider's destroy reaches b alone.
  a->destroy();
  provider->destroy();
  EXPECT_EQ(a->destroyCount, 1) << "a was still in the list";
  EXPECT_EQ(b->destroyCount, 1);
}

TEST_F(ChannelBaseProviderTest, RemoveChannelOfAStrangerOrAfterDestroyChangesNothing) {
  auto a = create("a");
  // Built directly instead of through createChannel, so it was never put in the set.
  auto stranger = std::make_shared<CountingChannel>(provider, requesters[0], "stranger");
  provider->removeChannel(stranger);
  provider->destroy();
  EXPECT_EQ(a->destroyCount, 1);

  // After destroy the provider still adopts and reports channels, and no longer drops any.
  auto late = create("late");
  // Index 1 is late's requester: a took index 0, and stranger borrowed that one without adding its
  // own.
  EXPECT_TRUE(requesters[1]->lastCall().status.isOK());
  provider->removeChannel(late);
  late->destroy();  // its removeChannel is ignored too
  // This raises late's count to 2: one from its own destroy, one from here.
  provider->destroy();
  EXPECT_EQ(late->destroyCount, 2) << "late left the list of a destroyed provider";
}

TEST_F(ChannelBaseProviderTest, ConfigureFlushAndPollDoNothing) {
  auto a = create("a");
  provider->configure(nullptr);
  provider->flush();
  provider->poll();
  EXPECT_EQ(a->destroyCount, 0);
  // The one call is the channelCreated from create.
  EXPECT_EQ(requesters[0]->callCount(), 1u);
  provider->destroy();
}

}  // namespace
}  // namespace servicetest
