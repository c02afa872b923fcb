// The process-wide registries of the channel-protocol library: the provider-factory registry,
// where providers are offered under their factory's name, and the channel-access registry,
// through which clients and server contexts obtain providers by name.
// Ownership: the registry holds the factories registered with it by shared pointer; the
// ChannelAccess object lives for the whole process (it is never destroyed, so it stays usable
// while static objects are destroyed at exit).
// Threads: every operation may be called from any thread.
#ifndef LANTRA_CHANNELACCESS_H
#define LANTRA_CHANNELACCESS_H

#include <memory>
#include <string>
#include <vector>

#include "lantra/channel.h"

namespace tarvic {
namespace lantra {

// Offers factory->sharedInstance() under factory->getFactoryName(). A factory registered
// under a name already taken replaces the older one: the newer wins.
void registerChannelProviderFactory(const ChannelProviderFactory::shared_pointer& factory);
// Withdraws the factory if it is the one registered under its name; a factory that was
// replaced, or never registered, changes nothing.
void unregisterChannelProviderFactory(const ChannelProviderFactory::shared_pointer& factory);

class ChannelAccess {
 public:
  typedef std::shared_ptr<ChannelAccess> shared_pointer;
  virtual ~ChannelAccess() = default;
  // The shared instance of the factory registered under name, or null when none is.
  virtual ChannelProvider::shared_pointer getProvider(const String& name) = 0;
  // A new instance from that factory; null when none is registered. Exceptions of the
  // factory's newInstance propagate.
  virtual ChannelProvider::shared_pointer createProvider(const String& name) = 0;
  // The names registered now, sorted.
  virtual std::vector<String> getProviderNames() = 0;
};
typedef std::shared_ptr<ChannelAccess> ChannelAccessPtr;

// The channel-access registry of the process; always the same object.
ChannelAccess::shared_pointer getChannelAccess();

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_CHANNELACCESS_H
