#include "lantra/channelAccess.h"

#include <map>
#include <mutex>
#include <utility>

namespace tarvic {
namespace lantra {

namespace {

// The factory registry. Its mutex is a leaf: factories are asked for their name before it
// is taken and for their providers after it is released, and a factory that leaves the
// registry is released outside it.
struct FactoryRegistry {
  std::mutex mutex;
  std::map<String, ChannelProviderFactory::shared_pointer> factories;
};

FactoryRegistry& factoryRegistry() {
  // Never freed, so that it stays usable while static objects are destroyed at exit.
  static FactoryRegistry* registry = new FactoryRegistry;
  return *registry;
}

bool sameOwner(const ChannelProviderFactory::shared_pointer& a,
               const ChannelProviderFactory::shared_pointer& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

ChannelProviderFactory::shared_pointer findFactory(const String& name) {
  FactoryRegistry& registry = factoryRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto found = registry.factories.find(name);
  if (found == registry.factories.end())
    return ChannelProviderFactory::shared_pointer();
  return found->second;
}

class ChannelAccessImpl : public ChannelAccess {
 public:
  ChannelProvider::shared_pointer getProvider(const String& name) override {
    ChannelProviderFactory::shared_pointer factory = findFactory(name);
    if (!factory)
      return ChannelProvider::shared_pointer();
    return factory->sharedInstance();
  }

  ChannelProvider::shared_pointer createProvider(const String& name) override {
    ChannelProviderFactory::shared_pointer factory = findFactory(name);
    if (!factory)
      return ChannelProvider::shared_pointer();
    return factory->newInstance();
  }

  std::vector<String> getProviderNames() override {
    FactoryRegistry& registry = factoryRegistry();
    std::vector<String> names;
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (const auto& entry : registry.factories)
      names.push_back(entry.first);
    return names;
  }
};

}  // namespace

void registerChannelProviderFactory(const ChannelProviderFactory::shared_pointer& factory) {
  if (!factory)
    return;
  String name = factory->getFactoryName();
  ChannelProviderFactory::shared_pointer replaced;
  FactoryRegistry& registry = factoryRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    ChannelProviderFactory::shared_pointer& slot = registry.factories[name];
    replaced = std::move(slot);
    slot = factory;
  }
}

void unregisterChannelProviderFactory(const ChannelProviderFactory::shared_pointer& factory) {
  if (!factory)
    return;
  String name = factory->getFactoryName();
  ChannelProviderFactory::shared_pointer removed;
  FactoryRegistry& registry = factoryRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto found = registry.factories.find(name);
    if (found == registry.factories.end() || !sameOwner(found->second, factory))
      return;
    removed = std::move(found->second);
    registry.factories.erase(found);
  }
}

ChannelAccess::shared_pointer getChannelAccess() {
  // Never freed, like the registry behind it.
  static ChannelAccess::shared_pointer* channelAccess =
      new ChannelAccess::shared_pointer(std::make_shared<ChannelAccessImpl>());
  return *channelAccess;
}

}  // namespace lantra
}  // namespace tarvic
