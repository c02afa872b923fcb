// ChannelBaseProviderFactory, which offers one provider object to the provider-factory
// registry, and PVServiceChannelCTX, which serves the "pvService" provider on its own thread.
#include "pv/channelBase.h"

#include <stdexcept>

#include "lantra/channelAccess.h"

namespace tarvic {
namespace lantra {

using morvel::Lock;

ChannelBaseProviderFactory::ChannelBaseProviderFactory(
    const ChannelProvider::shared_pointer& provider)
    : isRegistered(false), instance(provider) {}

ChannelBaseProviderFactory::~ChannelBaseProviderFactory() {}

String ChannelBaseProviderFactory::getFactoryName() {
  return instance->getProviderName();
}

ChannelProvider::shared_pointer ChannelBaseProviderFactory::sharedInstance() {
  return instance;
}

ChannelProvider::shared_pointer ChannelBaseProviderFactory::newInstance() {
  throw std::runtime_error("not supported");
}

// The lock covers the flag and the registry call together: the server thread and a shell
// command may switch the registration at the same moment, and the registry must end in the
// state the flag shows.
void ChannelBaseProviderFactory::registerSelf() {
  Lock lock(mutex);
  if (isRegistered)
    return;
  isRegistered = true;
  ChannelProviderFactory::shared_pointer self = shared_from_this();
  registerChannelProviderFactory(self);
}

void ChannelBaseProviderFactory::unregisterSelf() {
  Lock lock(mutex);
  if (!isRegistered)
    return;
  isRegistered = false;
  ChannelProviderFactory::shared_pointer self = shared_from_this();
  unregisterChannelProviderFactory(self);
}

}  // namespace lantra
}  // namespace tarvic
