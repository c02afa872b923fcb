// PVServiceProvider: the singleton, look-up by exact name, records, channels and destroy.
// Every test uses names of its own and withdraws its records, since the provider is shared
// by the whole test process.
#include "pv/pvServiceProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "recording.h"

namespace servicetest {
namespace {

using tarvic::vendral::PVServiceProvider;
using tarvic::vendral::PVServiceProviderPtr;
using tarvic::vendral::ServicePVTop;
using tarvic::vendral::ServicePVTopPtr;

// Counts the bytes it has handed out and not yet taken back, so that a test can see whether
// a channel's whole block (object and control block together) was freed.
template <typename T>
struct TrackingAllocator {
  typedef T value_type;
  explicit TrackingAllocator(std::shared_ptr<std::atomic<long>> live) : live(std::move(live)) {}
  template <typename U>
  TrackingAllocator(const TrackingAllocator<U>& other) : live(other.live) {}
  T* allocate(std::size_t n) {
    *live += static_cast<long>(n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    *live -= static_cast<long>(n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const TrackingAllocator<U>& other) const {
    return live == other.live;
  }
  template <typename U>
  bool operator!=(const TrackingAllocator<U>& other) const {
    return live != other.live;
  }
  std::shared_ptr<std::atomic<long>> live;
};

// A record that makes CountingChannels and records how it was called.
class TestRecord : public ServicePVTop {
 public:
  explicit TestRecord(std::string name) : name(std::move(name)) {}
  std::string getName() override { return name; }
  tarvic::lantra::ChannelBasePtr createChannel(
      const tarvic::lantra::ChannelRequester::shared_pointer& requester,
      const tarvic::lantra::ChannelProvider::shared_pointer& provider) override {
    ++createCount;
    lastProvider = provider;
    lastRequester = requester;
    if (failCreate)
      throw std::runtime_error("record failed");
    if (liveBytes) {
      return std::allocate_shared<CountingChannel>(TrackingAllocator<CountingChannel>(liveBytes),
                                                   provider, requester, name);
    }
    return std::make_shared<CountingChannel>(provider, requester, name);
  }
  void destroy() override { ++destroyCount; }

  const std::string name;
  int createCount = 0;
  int destroyCount = 0;
  bool failCreate = false;
  // When set, channels are allocated through a TrackingAllocator counting into it.
  std::shared_ptr<std::atomic<long>> liveBytes;
  std::weak_ptr<tarvic::lantra::ChannelProvider> lastProvider;
  std::weak_ptr<tarvic::lantra::ChannelRequester> lastRequester;
};

class PVServiceProviderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& r : added) {
      ServicePVTopPtr p = r;
      for (int i = 0; i < 3; ++i)
        provider->removeRecord(p);
    }
  }
  std::shared_ptr<TestRecord> add(const std::string& name) {
    auto r = std::make_shared<TestRecord>(name);
    provider->addRecord(r);
    added.push_back(r);
    return r;
  }
  bool found(const std::string& name) {
    auto r = std::make_shared<RecordingRequester>();
    EXPECT_FALSE(provider->channelFind(name, r));
    Call call = r->lastCall();
    EXPECT_EQ(r->callCount(), 1u);
    EXPECT_EQ(call.callback, "channelFindResult");
    EXPECT_EQ(call.status.isOK(), call.wasFound);
    if (!call.wasFound) {
      EXPECT_EQ(call.status.getMessage(), "pv not found");
    }
    return call.wasFound;
  }

  PVServiceProviderPtr provider = PVServiceProvider::getPVServiceProvider();
  std::vector<std::shared_ptr<TestRecord>> added;
};

TEST_F(PVServiceProviderTest, OneProviderNamedPvService) {
  EXPECT_EQ(provider->getProviderName(), "pvService");
  EXPECT_EQ(PVServiceProvider::getPVServiceProvider(), provider);
  // First calls from several threads at once still give one provider.
  std::vector<PVServiceProviderPtr> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = PVServiceProvider::getPVServiceProvider(); });
  }
  for (auto& t : threads)
    t.join();
  for (auto& p : seen)
    EXPECT_EQ(p, provider);
}

TEST_F(PVServiceProviderTest, UnknownNameIsNotFoundAndNoChannelIsMade) {
  EXPECT_FALSE(found("no.such.record"));
  auto r = std::make_shared<RecordingRequester>();
  EXPECT_FALSE(provider->createChannel("no.such.record", r, 0));
  ASSERT_EQ(r->callCount(), 1u);
  EXPECT_EQ(r->lastCall().callback, "channelCreated");
  EXPECT_EQ(r->lastCall().status.getType(), Status::STATUSTYPE_ERROR);
  EXPECT_EQ(r->lastCall().status.getMessage(), "pv not found");
  EXPECT_TRUE(r->lastCall().pointersEmpty);
}

TEST_F(PVServiceProviderTest, NamesAreComparedExactly) {
  auto record = add("exact.Name");
  const struct {
    const char* name;
    bool found;
  } rows[] = {
      {"exact.Name", true},   {"exact.name", false}, {"EXACT.NAME", false},  {"exact.Name ", false},
      {" exact.Name", false}, {"exact.Nam", false},  {"exact.Name*", false}, {"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.name + "'");
    EXPECT_EQ(found(row.name), row.found);
    auto r = std::make_shared<RecordingRequester>();
    Channel::shared_pointer c = provider->createChannel(row.name, r, 0);
    EXPECT_EQ(static_cast<bool>(c), row.found);
    if (c)
      c->destroy();
  }
  EXPECT_EQ(record->createCount, 1);
}

TEST_F(PVServiceProviderTest, CreateChannelAsksTheRecordOnceAndKeepsTheChannel) {
  auto record = add("create.channel");
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer c = provider->createChannel("create.channel", r, 42, "somewhere");
  ASSERT_TRUE(c);
  EXPECT_EQ(record->createCount, 1);
  EXPECT_EQ(record->lastProvider.lock(), provider);
  EXPECT_EQ(record->lastRequester.lock(), r);
  ASSERT_EQ(r->callCount(), 1u);
  EXPECT_TRUE(r->lastCall().status.isOK());
  EXPECT_EQ(r->channel.lock(), c);
  EXPECT_EQ(c->getProvider(), provider);

  // Held by the provider's channel set until the client destroys it.
  std::weak_ptr<Channel> weak = c;
  c.reset();
  EXPECT_FALSE(weak.expired());
  weak.lock()->destroy();
  EXPECT_TRUE(weak.expired()) << "the record still holds a destroyed channel";
}

// Channels that clients destroyed and released are freed although the record stays listed;
// the record's set does not keep them.
TEST_F(PVServiceProviderTest, ReleasedChannelsAreFreedWhileTheRecordStays) {
  auto record = add("weak.channels");
  std::vector<std::weak_ptr<Channel>> made;
  auto r = std::make_shared<RecordingRequester>();
  Channel::shared_pointer keep = provider->createChannel("weak.channels", r, 0);
  for (int i = 0; i < 10; ++i) {
    Channel::shared_pointer c = provider->createChannel("weak.channels", r, 0);
    ASSERT_TRUE(c);
    made.push_back(c);
    c->destroy();
  }
  for (auto& w : made)
    EXPECT_TRUE(w.expired());
  EXPECT_TRUE(found("weak.channels"));
  // A channel still open keeps working beside them.
  EXPECT_EQ(keep->getChannelName(), "weak.channels");
  keep->destroy();
}

// The open-channel count of the first listing of record, or -1 when it is not listed.
long openChannelsOf(PVServiceProvider& provider, const ServicePVTopPtr& record) {
  for (const auto& info : provider.listRecords()) {
    if (info.record == record)
      return static_cast<long>(info.openChannels);
  }
  return -1;
}

// A destroyed channel leaves nothing behind: not an entry in its record's set, not even the
// memory of its block; so the set stays as large as the open channels over any number of
// connects, and every channel made costs the same.
TEST_F(PVServiceProviderTest, DestroyedChannelsLeaveNothingInTheRecord) {
  auto record = add("nothing.behind");
  record->liveBytes = std::make_shared<std::atomic<long>>(0);
  Channel::shared_pointer keep =
      provider->createChannel("nothing.behind", std::make_shared<RecordingRequester>(), 0);
  ASSERT_TRUE(keep);
  const long oneChannel = record->liveBytes->load();
  EXPECT_GT(oneChannel, 0);
  EXPECT_EQ(openChannelsOf(*provider, record), 1);
  for (int i = 0; i < 2000; ++i) {
    Channel::shared_pointer c =
        provider->createChannel("nothing.behind", std::make_shared<RecordingRequester>(), 0);
    ASSERT_TRUE(c);
    ASSERT_EQ(openChannelsOf(*provider, record), 2) << "cycle " << i;
    c->destroy();
    ASSERT_EQ(openChannelsOf(*provider, record), 1) << "cycle " << i;
  }
  EXPECT_EQ(record->liveBytes->load(), oneChannel) << "destroyed channels are still allocated";
  keep->destroy();
  keep.reset();
  EXPECT_EQ(openChannelsOf(*provider, record), 0);
  EXPECT_EQ(record->liveBytes->load(), 0);
}

// The list shows every listing in look-up order, with its name and channels; of a name
// listed twice, the one published first serves.
TEST_F(PVServiceProviderTest, ListRecordsInLookUpOrder) {
  // The second listing of "list.twice" most likely takes the place that the withdrawn one
  // freed, ahead of the first listing in memory.
  auto gone = add("list.gone");
  auto a = add("list.twice");
  ServicePVTopPtr goneRecord = gone;
  provider->removeRecord(goneRecord);
  auto b = add("list.twice");
  auto other = add("list.other");
  std::vector<ServicePVTopPtr> order;
  for (const auto& info : provider->listRecords()) {
    EXPECT_EQ(info.name, info.record->getName());
    EXPECT_EQ(info.openChannels, 0u);
    if (info.name == "list.twice")
      order.push_back(info.record);
  }
  // Look-up order is the order of publication, whatever the records' addresses.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], a);
  EXPECT_EQ(order[1], b);
  auto first = a;
  auto second = b;
  Channel::shared_pointer c =
      provider->createChannel("list.twice", std::make_shared<RecordingRequester>(), 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(first->createCount, 1) << "the earlier listing did not serve";
  EXPECT_EQ(second->createCount, 0);
  EXPECT_EQ(openChannelsOf(*provider, order[0]), 1);
  EXPECT_EQ(openChannelsOf(*provider, order[1]), 0);
  // Listing is silent: no record is asked for a channel or destroyed.
  EXPECT_EQ(other->createCount, 0);
  EXPECT_EQ(other->destroyCount, 0);
  c->destroy();
  EXPECT_EQ(openChannelsOf(*provider, order[0]), 0);
}

TEST_F(PVServiceProviderTest, ARecordAddedTwiceIsListedTwice) {
  // The second listing takes the place the filler's leaves behind, so that it most likely
  // lies before the first in memory: the order the list keeps its entries in.
  auto filler = add("twice.filler");
  auto record = add("twice");
  ServicePVTopPtr f = filler;
  provider->removeRecord(f);
  provider->addRecord(record);
  ServicePVTopPtr p = record;
  auto listingsOf = [this, &p] {
    std::vector<std::uint64_t> listings;
    for (const auto& info : provider->listRecords())
      if (info.record == p)
        listings.push_back(info.listing);
    return listings;
  };
  const std::vector<std::uint64_t> both = listingsOf();
  ASSERT_EQ(both.size(), 2u);
  provider->removeRecord(p);
  EXPECT_TRUE(found("twice"));
  EXPECT_EQ(listingsOf(), std::vector<std::uint64_t>{both[1]}) << "the earliest listing goes";
  provider->removeRecord(p);
  EXPECT_FALSE(found("twice"));
  provider->removeRecord(p);  // no longer listed: nothing happens
  EXPECT_EQ(record->destroyCount, 0) << "removeRecord destroyed the record";
}

TEST_F(PVServiceProviderTest, RemovedRecordStopsBeingFoundButItsChannelsStayOpen) {
  auto record = add("removed.open");
  auto r = std::make_shared<RecordingRequester>();
  auto c = std::static_pointer_cast<CountingChannel>(provider->createChannel("removed.open", r, 0));
  ASSERT_TRUE(c);
  ServicePVTopPtr p = record;
  provider->removeRecord(p);
  EXPECT_FALSE(found("removed.open"));
  EXPECT_EQ(c->destroyCount, 0);
  EXPECT_EQ(c->getChannelName(), "removed.open");
  c->destroy();
}

TEST_F(PVServiceProviderTest, DestroyForgetsAllRecordsAndLeavesTheProviderUsable) {
  auto a = add("destroy.a");
  auto b = add("destroy.b");
  provider->addRecord(b);
  auto r = std::make_shared<RecordingRequester>();
  auto c = std::static_pointer_cast<CountingChannel>(provider->createChannel("destroy.a", r, 0));
  ASSERT_TRUE(c);
  provider->destroy();
  EXPECT_EQ(a->destroyCount, 1);
  EXPECT_EQ(b->destroyCount, 2);
  EXPECT_FALSE(found("destroy.a"));
  EXPECT_FALSE(found("destroy.b"));
  provider->destroy();  // nothing left to destroy
  EXPECT_EQ(a->destroyCount, 1);
  // The channel is neither destroyed nor dropped by the provider's destroy.
  EXPECT_EQ(c->destroyCount, 0);
  std::weak_ptr<CountingChannel> weak = c;
  c.reset();
  ASSERT_FALSE(weak.expired());
  weak.lock()->destroy();

  EXPECT_EQ(PVServiceProvider::getPVServiceProvider(), provider);
  add("destroy.again");
  EXPECT_TRUE(found("destroy.again"));
}

TEST_F(PVServiceProviderTest, AFailingRecordPropagatesAndRecordsNothing) {
  auto record = add("failing");
  record->failCreate = true;
  auto r = std::make_shared<RecordingRequester>();
  EXPECT_THROW(provider->createChannel("failing", r, 0), std::runtime_error);
  EXPECT_EQ(r->callCount(), 0u);
  // The provider's lock was released: another thread gets through.
  std::thread other([this] { EXPECT_TRUE(found("failing")); });
  other.join();
}

TEST_F(PVServiceProviderTest, ConcurrentRecordsAndLookUps) {
  std::atomic<bool> stop{false};
  auto stable = add("concurrent.stable");
  std::thread finder([&] {
    for (int i = 0; i < 20 || !stop; ++i) {
      auto r = std::make_shared<RecordingRequester>();
      Channel::shared_pointer c = provider->createChannel("concurrent.stable", r, 0);
      EXPECT_TRUE(c);
      if (c)
        c->destroy();
    }
  });
  for (int i = 0; i < 200; ++i) {
    ServicePVTopPtr r = std::make_shared<TestRecord>("concurrent." + std::to_string(i % 7));
    provider->addRecord(r);
    provider->removeRecord(r);
  }
  stop = true;
  finder.join();
  EXPECT_GT(stable->createCount, 0);
}

}  // namespace
}  // namespace servicetest
