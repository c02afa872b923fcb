// ChannelBaseProvider: the provider base that keeps its channels and reports searches and
// channel creation to requesters.
#include "pv/channelBase.h"

namespace tarvic {
namespace lantra {

using morvel::Lock;

ChannelBaseProvider::ChannelBaseProvider(const String& providerName)
    : providerName(providerName), beingDestroyed(false) {}

ChannelBaseProvider::~ChannelBaseProvider() {}

void ChannelBaseProvider::destroy() {
  Lock lock(mutex);
  beingDestroyed = true;
  // Each channel's destroy calls removeChannel on this thread, which re-locks the mutex,
  // sees beingDestroyed and leaves the list alone, so the walk is never disturbed.
  for (ChannelBaseList::iterator it = channelList.begin(); it != channelList.end(); ++it) {
    ChannelBasePtr channel = *it;
    channel->destroy();
  }
  channelList.clear();
}

String ChannelBaseProvider::getProviderName() {
  return providerName;
}

Channel::shared_pointer ChannelBaseProvider::createChannel(
    const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
    short priority) {
  return createChannel(channelName, channelRequester, priority, String());
}

void ChannelBaseProvider::channelFound(
    bool found, const ChannelFindRequester::shared_pointer& channelFindRequester) {
  if (found) {
    channelFindRequester->channelFindResult(Status::Ok, ChannelFind::shared_pointer(), true);
  } else {
    Status notFound(Status::STATUSTYPE_ERROR, "pv not found");
    channelFindRequester->channelFindResult(notFound, ChannelFind::shared_pointer(), false);
  }
}

void ChannelBaseProvider::channelNotCreated(
    const ChannelRequester::shared_pointer& channelRequester) {
  Status notFound(Status::STATUSTYPE_ERROR, "pv not found");
  channelRequester->channelCreated(notFound, Channel::shared_pointer());
}

void ChannelBaseProvider::channelCreated(const ChannelBasePtr& channel) {
  Lock lock(mutex);
  channelList.insert(channel);
  ChannelRequester::shared_pointer requester = channel->getChannelRequester();
  requester->channelCreated(Status::Ok, channel);
}

void ChannelBaseProvider::removeChannel(const ChannelBasePtr& channel) {
  {
    Lock lock(mutex);
    if (beingDestroyed)
      return;
    channelList.erase(channel);
  }
  channelRemoved(channel);
}

void ChannelBaseProvider::channelRemoved(const ChannelBasePtr& /*channel*/) {}

}  // namespace lantra
}  // namespace tarvic
