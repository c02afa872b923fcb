/*
 * Routes lookups for channels by name to the providers registered under those names, creating no
 * channels itself. Registration fills two parallel arrays in which one index pairs a name with its
 * provider, and finding or creating a channel scans them from the front and delegates to the first
 * match. One mutex guards both arrays and stays held during calls into the delegates.
 */
#include "pv/channelProviderLocal.h"

namespace tarvic {
namespace vendral {

using lantra::ChannelFindPtr;
using lantra::ChannelFindRequesterPtr;
using lantra::ChannelPtr;
using lantra::ChannelRequesterPtr;
using morvel::Lock;

namespace {

const std::string providerName("local");
const ChannelFindPtr nullChannelFind;
const ChannelPtr nullChannel;

}  // namespace

ChannelProviderLocal::ChannelProviderLocal() : beingDestroyed(false) {}

ChannelProviderLocal::~ChannelProviderLocal() = default;

// Names are not checked for duplicates: if "a" is registered with P and then Q, lookups stop at P,
// while Q still appears in the list.
void ChannelProviderLocal::registerProvider(const std::string& channelName,
                                            const lantra::ChannelProviderPtr& provider) {
  Lock guard(mutex);
  channelNames.push_back(channelName);
  channelProviders.push_back(provider);
}

// Builds a separate table under the lock, so later registrations do not change what the caller
// received.
std::vector<ChannelProviderLocal::Registration> ChannelProviderLocal::listRegistrations() {
  Lock guard(mutex);
  std::vector<Registration> table;
  table.reserve(channelNames.size());
  for (std::size_t i = 0; i < channelNames.size(); ++i)
    table.push_back(Registration{channelNames[i], channelProviders[i]});
  return table;
}

void ChannelProviderLocal::destroy() {
  Lock guard(mutex);
  beingDestroyed = true;
  // Runs once per entry, so a provider registered under two names gets two destroy calls.
  for (std::size_t i = 0; i < channelNames.size(); ++i)
    channelProviders[i]->destroy();
  // Emptied only after the loop, which needs the entries; later lookups then find no match and
  // return null.
  channelNames = StringArray();
  channelProviders = ChannelProviderPtrArray();
}

std::string ChannelProviderLocal::getProviderName() {
  return providerName;
}

ChannelFindPtr ChannelProviderLocal::channelFind(
    const std::string& channelName, const ChannelFindRequesterPtr& channelFindRequester) {
  Lock guard(mutex);
  for (std::size_t i = 0; i < channelNames.size(); ++i) {
    if (channelNames[i] == channelName) {
      return channelProviders[i]->channelFind(channelName, channelFindRequester);
    }
  }
  return nullChannelFind;
}

ChannelPtr ChannelProviderLocal::createChannel(const std::string& channelName,
                                               const ChannelRequesterPtr& channelRequester,
                                               short /*priority*/) {
  Lock guard(mutex);
  const std::size_t count = channelNames.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Delegates always get the default priority, whatever the caller asked for.
    if (channelNames[i] == channelName) {
      return channelProviders[i]->createChannel(channelName, channelRequester, 0);
    }
  }
  return nullChannel;
}

// The address plays no part in the choice of provider.
ChannelPtr ChannelProviderLocal::createChannel(const std::string& channelName,
                                               const ChannelRequesterPtr& channelRequester,
                                               short priority, const std::string& /*address*/) {
  return createChannel(channelName, channelRequester, priority);
}

}  // namespace vendral
}  // namespace tarvic
