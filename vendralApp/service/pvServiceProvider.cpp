// PVServiceProvider: the "pvService" provider, which hosts service records by channel name.
#include "pv/pvServiceProvider.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lantra/channelAccess.h"
#include "lantra/network.h"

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
  ServicePVTopBase(ServicePVTopPtr servicePVTop, std::uint64_t listing)
      : servicePVTop(std::move(servicePVTop)), listing(listing) {}

  void addChannel(const Channel::shared_pointer& channel) { channelList.insert(channel); }
  // True when the channel was in this listing's set.
  bool removeChannel(const Channel::shared_pointer& channel) {
    return channelList.erase(ChannelWeakPtr(channel)) > 0;
  }
  std::size_t channelCount() const { return channelList.size(); }

  const ServicePVTopPtr servicePVTop;
  // Numbers the listings in the order they were added, from 1; the look-up order.
  const std::uint64_t listing;

 private:
  typedef std::weak_ptr<Channel> ChannelWeakPtr;
  typedef std::set<ChannelWeakPtr, std::owner_less<ChannelWeakPtr>> ChannelList;
  ChannelList channelList;
};

namespace {

// The earliest listing whose record's name equals name exactly, or null. The set's own order
// is that of its pointers, so every record is asked and the listing numbers decide: of two
// records under one name, the one published first answers.
ServicePVTopBasePtr findRecord(const ServicePVTopBaseList& topList, const String& name) {
  ServicePVTopBasePtr found;
  for (ServicePVTopBaseList::const_iterator it = topList.begin(); it != topList.end(); ++it) {
    // By reference: a look-up asks every record, and copying two shared pointers for each
    // cost as much as the comparison.
    const ServicePVTopBasePtr& top = *it;
    if (top->servicePVTop->getName() == name && (!found || top->listing < found->listing))
      found = top;
  }
  return found;
}

}  // namespace

namespace {

// The provider as the network's list requests see it. Allocated once and never freed, so that
// a request that comes while static objects are destroyed at exit finds an expired pointer
// instead of a destroyed one.
std::weak_ptr<PVServiceProvider>* listedProvider = new std::weak_ptr<PVServiceProvider>();

// The names a host answers a list request with: those published on "pvService" while it is
// served, each once, in look-up order. Runs on the network's thread.
std::vector<std::string> servedNames() {
  std::vector<std::string> names;
  PVServiceProviderPtr provider = listedProvider->lock();
  if (!provider || lantra::getChannelAccess()->getProvider(provider->getProviderName()) != provider)
    return names;
  for (const ServiceRecordInfo& info : provider->listRecords()) {
    if (std::find(names.begin(), names.end(), info.name) == names.end())
      names.push_back(info.name);
  }
  return names;
}

}  // namespace

PVServiceProviderPtr PVServiceProvider::getPVServiceProvider() {
  // Function statics: created on the first call (thread-safe), released at process exit.
  static morvel::Mutex mutex;
  static PVServiceProviderPtr pvServiceProvider;
  Lock lock(mutex);
  if (!pvServiceProvider) {
    pvServiceProvider.reset(new PVServiceProvider());
    *listedProvider = pvServiceProvider;
    lantra::setServedNamesSource(servedNames);
  }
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
  topList.insert(std::make_shared<ServicePVTopBase>(servicePVTop, ++listingCount));
}

void PVServiceProvider::removeRecord(ServicePVTopPtr& servicePVTop) {
  Lock lock(mutex);
  // The set's order is that of its pointers: the listing numbers tell which came first.
  ServicePVTopBaseList::iterator earliest = topList.end();
  for (ServicePVTopBaseList::iterator it = topList.begin(); it != topList.end(); ++it) {
    if ((*it)->servicePVTop == servicePVTop &&
        (earliest == topList.end() || (*it)->listing < (*earliest)->listing))
      earliest = it;
  }
  if (earliest != topList.end())
    topList.erase(earliest);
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
    info.listing = (*it)->listing;
    records.push_back(std::move(info));
  }
  std::sort(
      records.begin(), records.end(),
      [](const ServiceRecordInfo& a, const ServiceRecordInfo& b) { return a.listing < b.listing; });
  return records;
}

}  // namespace vendral
}  // namespace tarvic
