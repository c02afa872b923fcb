// PVServiceProvider: the "pvService" provider, which hosts service records by channel name.
#include "pv/pvServiceProvider.h"

namespace tarvic {
namespace vendral {

using lantra::Channel;
using lantra::ChannelFind;
using lantra::ChannelFindRequester;
using morvel::Lock;

// The provider-side wrapper of one listing. Its channel set holds weak references, and a
// channel leaves it as soon as it is destroyed (channelRemoved), so the set holds exactly the
// open channels: nothing of a destroyed channel stays behind, and adding a channel costs the
// same however many were made before.
class ServicePVTopBase {
 public:
  explicit ServicePVTopBase(ServicePVTopPtr servicePVTop) : servicePVTop(std::move(servicePVTop)) {}

  void addChannel(const Channel::shared_pointer& channel) { channelList.insert(channel); }
  // True when the channel was in this listing's set.
  bool removeChannel(const Channel::shared_pointer& channel) {
    return channelList.erase(ChannelWeakPtr(channel)) > 0;
  }
  std::size_t channelCount() const { return channelList.size(); }

  const ServicePVTopPtr servicePVTop;

 private:
  typedef std::weak_ptr<Channel> ChannelWeakPtr;
  typedef std::set<ChannelWeakPtr, std::owner_less<ChannelWeakPtr>> ChannelList;
  ChannelList channelList;
};

namespace {

// Every record of the list in order; the first whose name equals name exactly, or null.
ServicePVTopBasePtr findRecord(const ServicePVTopBaseList& topList, const String& name) {
  for (ServicePVTopBaseList::const_iterator it = topList.begin(); it != topList.end(); ++it) {
    ServicePVTopBasePtr top = *it;
    ServicePVTopPtr record = top->servicePVTop;
    if (record->getName() == name)
      return top;
  }
  return ServicePVTopBasePtr();
}

}  // namespace

PVServiceProviderPtr PVServiceProvider::getPVServiceProvider() {
  // Function statics: created on the first call (thread-safe), released at process exit.
  static morvel::Mutex mutex;
  static PVServiceProviderPtr pvServiceProvider;
  Lock lock(mutex);
  if (!pvServiceProvider)
    pvServiceProvider.reset(new PVServiceProvider());
  return pvServiceProvider;
}

PVServiceProvider::PVServiceProvider() : ChannelBaseProvider("pvService") {}

PVServiceProvider::~PVServiceProvider() {
  PVServiceProvider::destroy();
}

void PVServiceProvider::destroy() {
  Lock lock(mutex);
  for (ServicePVTopBaseList::iterator it = topList.begin(); it != topList.end(); ++it) {
    ServicePVTopBasePtr top = *it;
    top->servicePVTop->destroy();
  }
  topList.clear();
}

ChannelFind::shared_pointer PVServiceProvider::channelFind(
    const String& name, const ChannelFindRequester::shared_pointer& channelFindRequester) {
  Lock lock(mutex);
  bool found = static_cast<bool>(findRecord(topList, name));
  channelFound(found, channelFindRequester);
  return ChannelFind::shared_pointer();
}

Channel::shared_pointer PVServiceProvider::createChannel(
    const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
    short /*priority*/, const String& /*address*/) {
  Lock lock(mutex);
  ServicePVTopBasePtr top = findRecord(topList, channelName);
  if (!top) {
    channelNotCreated(channelRequester);
    return Channel::shared_pointer();
  }
  ChannelProvider::shared_pointer provider = getPtrSelf();
  ChannelBasePtr channel = top->servicePVTop->createChannel(channelRequester, provider);
  channelCreated(channel);
  top->addChannel(channel);
  return channel;
}

void PVServiceProvider::addRecord(const ServicePVTopPtr& servicePVTop) {
  Lock lock(mutex);
  topList.insert(std::make_shared<ServicePVTopBase>(servicePVTop));
}

void PVServiceProvider::removeRecord(ServicePVTopPtr& servicePVTop) {
  Lock lock(mutex);
  for (ServicePVTopBaseList::iterator it = topList.begin(); it != topList.end(); ++it) {
    if ((*it)->servicePVTop == servicePVTop) {
      topList.erase(it);
      return;
    }
  }
}

void PVServiceProvider::channelRemoved(const ChannelBasePtr& channel) {
  Lock lock(mutex);
  Channel::shared_pointer removed = channel;
  for (ServicePVTopBaseList::iterator it = topList.begin(); it != topList.end(); ++it) {
    if ((*it)->removeChannel(removed))
      return;
  }
}

std::vector<ServiceRecordInfo> PVServiceProvider::listRecords() {
  Lock lock(mutex);
  std::vector<ServiceRecordInfo> records;
  records.reserve(topList.size());
  for (ServicePVTopBaseList::iterator it = topList.begin(); it != topList.end(); ++it) {
    ServiceRecordInfo info;
    info.record = (*it)->servicePVTop;
    info.name = info.record->getName();
    info.openChannels = (*it)->channelCount();
    records.push_back(std::move(info));
  }
  return records;
}

}  // namespace vendral
}  // namespace tarvic
