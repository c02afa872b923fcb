// PVServiceProvider: the singleton, look-up by exact name, records, channels and destroy.
// Every test uses names of its own and withdraws its records, since the provider is shared
// by the whole test process.
#include "pv/pvServiceProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "recording.h"

namespace servicetest {
namespace {

using tarvic::vendral::PVServiceProvider;
using tarvic::vendral::PVServiceProviderPtr;
using tarvic::vendral::ServicePVTop;
using tarvic::vendral::ServicePVTopPtr;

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
    return std::make_shared<CountingChannel>(provider, requester, name);
  }
  void destroy() override { ++destroyCount; }

  const std::string name;
  int createCount = 0;
  int destroyCount = 0;
  bool failCreate = false;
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

TEST_F(PVServiceProviderTest, ARecordAddedTwiceIsListedTwice) {
  auto record = add("twice");
  provider->addRecord(record);
  ServicePVTopPtr p = record;
  provider->removeRecord(p);
  EXPECT_TRUE(found("twice"));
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
