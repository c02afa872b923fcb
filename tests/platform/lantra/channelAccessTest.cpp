// The provider-factory registry and the channel-access registry.
#include "lantra/channelAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channelTestSupport.h"
#include "morvel/event.h"

namespace tarvic {
namespace lantra {
namespace {

using test::EchoProvider;

// A factory that counts how often it is asked, and can run a hook inside sharedInstance.
class CountingFactory : public ChannelProviderFactory {
 public:
  CountingFactory(const String& name, const ChannelProvider::shared_pointer& provider)
      : name_(name), provider_(provider) {}
  String getFactoryName() override { return name_; }
  ChannelProvider::shared_pointer sharedInstance() override {
    ++sharedCalls;
    if (hook)
      hook();
    return provider_;
  }
  ChannelProvider::shared_pointer newInstance() override {
    ++newCalls;
    return std::make_shared<EchoProvider>(name_, std::set<String>());
  }

  std::atomic<int> sharedCalls{0};
  std::atomic<int> newCalls{0};
  std::function<void()> hook;

 private:
  String name_;
  ChannelProvider::shared_pointer provider_;
};

std::shared_ptr<CountingFactory> makeFactory(const String& name) {
  return std::make_shared<CountingFactory>(
      name, std::make_shared<EchoProvider>(name, std::set<String>()));
}

bool hasName(const String& name) {
  std::vector<String> names = getChannelAccess()->getProviderNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ChannelAccessTest, RegisteredFactoryOffersItsProvidersUntilUnregistered) {
  auto factory = makeFactory("registryOne");
  ChannelAccess::shared_pointer access = getChannelAccess();
  EXPECT_EQ(access, getChannelAccess());
  EXPECT_FALSE(access->getProvider("registryOne"));
  EXPECT_FALSE(access->createProvider("registryOne"));

  registerChannelProviderFactory(factory);
  EXPECT_EQ(access->getProvider("registryOne"), factory->sharedInstance());
  ChannelProvider::shared_pointer fresh = access->createProvider("registryOne");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, factory->sharedInstance());
  EXPECT_EQ(factory->newCalls, 1);
  EXPECT_TRUE(hasName("registryOne"));
  EXPECT_FALSE(access->getProvider("RegistryOne"));

  unregisterChannelProviderFactory(factory);
  EXPECT_FALSE(access->getProvider("registryOne"));
  EXPECT_FALSE(access->createProvider("registryOne"));
  EXPECT_FALSE(hasName("registryOne"));
}

TEST(ChannelAccessTest, NamesAreSorted) {
  auto b = makeFactory("registrySortB");
  auto a = makeFactory("registrySortA");
  registerChannelProviderFactory(b);
  registerChannelProviderFactory(a);
  std::vector<String> names = getChannelAccess()->getProviderNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(hasName("registrySortA"));
  EXPECT_TRUE(hasName("registrySortB"));
  unregisterChannelProviderFactory(a);
  unregisterChannelProviderFactory(b);
}

TEST(ChannelAccessTest, NewerFactoryWinsAndReplacedOneCannotUnregisterIt) {
  auto older = makeFactory("registryShared");
  auto newer = makeFactory("registryShared");
  registerChannelProviderFactory(older);
  registerChannelProviderFactory(newer);
  EXPECT_EQ(getChannelAccess()->getProvider("registryShared"), newer->sharedInstance());

  unregisterChannelProviderFactory(older);
  EXPECT_EQ(getChannelAccess()->getProvider("registryShared"), newer->sharedInstance());

  unregisterChannelProviderFactory(newer);
  EXPECT_FALSE(getChannelAccess()->getProvider("registryShared"));
}

TEST(ChannelAccessTest, UnregisterComparesByOwner) {
  auto factory = makeFactory("registryOwner");
  registerChannelProviderFactory(factory);
  // Another pointer that shares ownership of the same factory is the same entry.
  std::shared_ptr<ChannelProviderFactory> alias(factory, factory.get());
  unregisterChannelProviderFactory(alias);
  EXPECT_FALSE(hasName("registryOwner"));

  // A factory never registered, or null, changes nothing.
  auto stranger = makeFactory("registryOwnerOther");
  registerChannelProviderFactory(factory);
  unregisterChannelProviderFactory(makeFactory("registryOwner"));
  unregisterChannelProviderFactory(stranger);
  unregisterChannelProviderFactory(nullptr);
  registerChannelProviderFactory(nullptr);
  EXPECT_TRUE(hasName("registryOwner"));
  unregisterChannelProviderFactory(factory);
}

// A factory may use the registry from inside its own calls: the registry must not be locked
// then. Run on a detached thread so that a deadlock fails the test instead of hanging it.
TEST(ChannelAccessTest, FactoryIsCalledWithoutTheRegistryLocked) {
  auto factory = makeFactory("registryReentrant");
  auto other = makeFactory("registryReentrantOther");
  factory->hook = [other] {
    getChannelAccess()->getProviderNames();
    registerChannelProviderFactory(other);
    unregisterChannelProviderFactory(other);
  };
  registerChannelProviderFactory(factory);
  auto done = std::make_shared<morvel::Event>();
  auto provider = std::make_shared<ChannelProvider::shared_pointer>();
  std::thread([done, provider] {
    *provider = getChannelAccess()->getProvider("registryReentrant");
    done->signal();
  }).detach();
  ASSERT_TRUE(done->wait(test::kWait)) << "getProvider deadlocked";
  EXPECT_EQ(*provider, factory->sharedInstance());
  factory->hook = nullptr;
  unregisterChannelProviderFactory(factory);
}

TEST(ChannelAccessTest, ConcurrentRegisterUnregisterAndLookUp) {
  const int kThreads = 4;
  const int kRounds = 500;
  std::vector<std::shared_ptr<CountingFactory>> own;
  std::vector<std::shared_ptr<CountingFactory>> shared;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(makeFactory("registryThread" + std::to_string(t)));
    shared.push_back(makeFactory("registryContended"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        registerChannelProviderFactory(own[t]);
        registerChannelProviderFactory(shared[t]);
        EXPECT_EQ(getChannelAccess()->getProvider(own[t]->getFactoryName()),
                  own[t]->sharedInstance());
        getChannelAccess()->getProvider("registryContended");
        getChannelAccess()->getProviderNames();
        unregisterChannelProviderFactory(shared[t]);
        unregisterChannelProviderFactory(own[t]);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_FALSE(hasName(own[t]->getFactoryName()));
  // Each thread withdrew its own factory; whichever was newest last is gone too.
  EXPECT_FALSE(hasName("registryContended"));
}

}  // namespace
}  // namespace lantra
}  // namespace tarvic
