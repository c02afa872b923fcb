// ChannelBaseProviderFactory against the real provider-factory registry.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "lantra/channelAccess.h"
#include "pv/channelBase.h"
#include "recording.h"

namespace servicetest {
namespace {

using tarvic::lantra::ChannelBaseProviderFactory;
using tarvic::lantra::ChannelProvider;
using tarvic::lantra::getChannelAccess;

class ChannelBaseProviderFactoryTest : public ::testing::Test {
 protected:
  // The provider that the registry offers under name now, or null.
  static ChannelProvider::shared_pointer offered(const std::string& name) {
    return getChannelAccess()->getProvider(name);
  }
};

// Each row is a sequence of register (R) and unregister (U) calls; after each call the
// registry offers the provider exactly when the row says so.
TEST_F(ChannelBaseProviderFactoryTest, StateTable) {
  const struct {
    const char* steps;
    const char* offeredAfter;
  } rows[] = {
      {"U", "0"}, {"R", "1"}, {"RR", "11"}, {"RU", "10"}, {"RUR", "101"}, {"RUU", "100"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.steps);
    auto provider = std::make_shared<TestProvider>("factoryTable");
    auto factory = std::make_shared<ChannelBaseProviderFactory>(provider);
    for (std::size_t i = 0; row.steps[i]; ++i) {
      if (row.steps[i] == 'R') {
        factory->registerSelf();
      } else {
        factory->unregisterSelf();
      }
      EXPECT_EQ(offered("factoryTable") == provider, row.offeredAfter[i] == '1') << "step " << i;
    }
    factory->unregisterSelf();
    EXPECT_FALSE(offered("factoryTable"));
  }
}

// A rival registered under the same name replaces the factory in the registry (the newer
// wins), so a second registry call by the factory would show.
TEST_F(ChannelBaseProviderFactoryTest, RegisteringTwiceMakesOneRegistryCall) {
  auto mine = std::make_shared<TestProvider>("rivalled");
  auto theirs = std::make_shared<TestProvider>("rivalled");
  auto factory = std::make_shared<ChannelBaseProviderFactory>(mine);
  auto rival = std::make_shared<ChannelBaseProviderFactory>(theirs);
  factory->registerSelf();
  rival->registerSelf();
  factory->registerSelf();
  EXPECT_EQ(offered("rivalled"), theirs);
  // Unregister, register again: a second real registration.
  factory->unregisterSelf();
  factory->registerSelf();
  EXPECT_EQ(offered("rivalled"), mine);
  factory->unregisterSelf();
  rival->unregisterSelf();
  EXPECT_FALSE(offered("rivalled"));
}

TEST_F(ChannelBaseProviderFactoryTest, HandsOutTheOneProviderAndRefusesNewInstances) {
  auto provider = std::make_shared<TestProvider>("shared");
  std::weak_ptr<TestProvider> weak = provider;
  {
    auto factory = std::make_shared<ChannelBaseProviderFactory>(provider);
    EXPECT_EQ(factory->sharedInstance(), provider);
    EXPECT_EQ(factory->sharedInstance(), factory->sharedInstance());
    EXPECT_EQ(factory->getFactoryName(), factory->sharedInstance()->getProviderName());
    try {
      factory->newInstance();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "not supported");
    }
  }
  // The factory let go; the provider lives on with its other holders.
  EXPECT_FALSE(weak.expired());
}

TEST_F(ChannelBaseProviderFactoryTest, RegisterNeedsAnOwningSharedPointer) {
  ChannelBaseProviderFactory unowned(std::make_shared<TestProvider>("unowned"));
  EXPECT_THROW(unowned.registerSelf(), std::bad_weak_ptr);
  EXPECT_FALSE(offered("unowned"));
}

// A server thread and shell commands may switch the registration at the same moment: the
// flag and the registry must agree afterwards, so one unregister always withdraws it.
TEST_F(ChannelBaseProviderFactoryTest, ConcurrentSwitchingLeavesFlagAndRegistryInStep) {
  auto provider = std::make_shared<TestProvider>("contended");
  for (int round = 0; round < 20; ++round) {
    auto factory = std::make_shared<ChannelBaseProviderFactory>(provider);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go)
          std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if ((i + t) % 2) {
            factory->registerSelf();
          } else {
            factory->unregisterSelf();
          }
        }
      });
    }
    go = true;
    for (auto& t : threads)
      t.join();
    factory->registerSelf();
    EXPECT_EQ(offered("contended"), provider);
    factory->unregisterSelf();
    ASSERT_FALSE(offered("contended")) << "round " << round;
  }
}

}  // namespace
}  // namespace servicetest
