// ChannelBase: the server-side channel that refuses every request kind it does not serve,
// and the process-wide debug level.
#include "pv/channelBase.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

namespace tarvic {
namespace lantra {

using morvel::Lock;

// Answers requests on a server channel with "not supported" and keeps the request objects added to
// it, so that one destroy() can end them together. The create methods report the refusal through
// the requester's callback and then return null. The add and remove methods change the sets under
// the channel's mutex, and only while beingDestroyed is false. destroy() sets that flag once,
// empties the sets outside the lock and finally asks the provider to drop the channel. The debug
// level below is shared by the whole process and makes these steps print a line when it is above
// 0.
int ChannelBaseDebugLevel = 0;

// The shell thread sets the level while server threads read it: relaxed atomic accesses
// keep the variable a plain int for outside code and make these accesses race-free.
void ChannelBaseDebug::setLevel(int level) {
  // The level is stored unclamped; this code only tests whether it is above 0, so 1 and 5 act
  // alike, and 0 or a negative level is silent.
  __atomic_store_n(&ChannelBaseDebugLevel, level, __ATOMIC_RELAXED);
}

int ChannelBaseDebug::getLevel() {
  return __atomic_load_n(&ChannelBaseDebugLevel, __ATOMIC_RELAXED);
}

namespace {

void debugLine(const char* text) {
  if (ChannelBaseDebug::getLevel() > 0)
    std::puts(text);
}

// Builds the error status for every refusal here; getField passes its own text through it too.
Status notSupported(const char* message) {
  return Status(Status::STATUSTYPE_ERROR, message);
}

// A set of shared pointers compared by owner: two pointers sharing one object are one entry.
template <typename T>
using OwnerSet = std::set<std::shared_ptr<T>, std::owner_less<std::shared_ptr<T>>>;

template <typename T>
bool sameOwner(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Runs without the channel's lock: once beingDestroyed is set only destroy() changes the
// sets, and a request object's remove call from its own destroy changes nothing.
template <typename Set>
void destroyAll(Set& set) {
  // The copy in first keeps the object alive while its destroy() runs. The entry is erased only
  // afterwards, by position: the set must not change in between, which holds because the remove
  // methods do nothing once beingDestroyed is set. An empty set makes no pass.
  while (!set.empty()) {
    typename Set::key_type first = *set.begin();
    first->destroy();
    set.erase(set.begin());
  }
}

}  // namespace

// The sets other than firstRPC's entry, made by the first request object that needs them: a
// channel with its one RPC request object carries none.
struct ChannelBase::Lists {
  struct Others {
    OwnerSet<ChannelProcess> channelProcessList;
    OwnerSet<ChannelGet> channelGetList;
    OwnerSet<ChannelPut> channelPutList;
    OwnerSet<ChannelPutGet> channelPutGetList;
    OwnerSet<Monitor> channelMonitorList;
    OwnerSet<ChannelArray> channelArrayList;
  };
  // The RPC request objects while there are two or more (and after, until the channel ends).
  OwnerSet<ChannelRPC> channelRPCList;
  std::unique_ptr<Others> others;

  // Shared by the six add and remove operations of the other kinds: a set only changes
  // while the channel is live, and the first addition makes what holds it. A null pointer
  // is not kept, so that destroy has nothing null to call.
  template <typename T>
  static void add(ChannelBase& channel, OwnerSet<T> Others::*set, const std::shared_ptr<T>& ptr) {
    Lock lock(channel.mutex);
    if (channel.beingDestroyed || !ptr)
      return;
    std::unique_ptr<Lists>& lists = channel.lists;
    if (!lists)
      lists.reset(new Lists);
    if (!lists->others)
      lists->others.reset(new Others);
    ((*lists->others).*set).insert(ptr);
  }
  template <typename T>
  static void remove(ChannelBase& channel, OwnerSet<T> Others::*set,
                     const std::shared_ptr<T>& ptr) {
    Lock lock(channel.mutex);
    if (!channel.beingDestroyed && channel.lists && channel.lists->others)
      ((*channel.lists->others).*set).erase(ptr);
  }
};

ChannelBase::ChannelBase(const ChannelProvider::shared_pointer& provider,
                         const ChannelRequester::shared_pointer& requester, const String& name)
    : provider(provider), requester(requester), channelName(name), beingDestroyed(false) {
  debugLine("ChannelBase::ChannelBase");
}

// Does not call destroy(): requests still in the sets only lose the channel's reference, and the
// provider is not told.
ChannelBase::~ChannelBase() {
  debugLine("ChannelBase::~ChannelBase");
}

// Asks the requester given at construction, without a null check, as message() does too.
String ChannelBase::getRequesterName() {
  return requester->getRequesterName();
}

void ChannelBase::message(const String& message, MessageType messageType) {
  requester->message(message, messageType);
}

ChannelProvider::shared_pointer ChannelBase::getProvider() {
  return provider;
}

String ChannelBase::getRemoteAddress() {
  return "local";
}

// A fixed answer, like isConnected(): neither looks at beingDestroyed, so both stay the same after
// destroy().
Channel::ConnectionState ChannelBase::getConnectionState() {
  return CONNECTED;
}

String ChannelBase::getChannelName() {
  return channelName;
}

ChannelRequester::shared_pointer ChannelBase::getChannelRequester() {
  return requester;
}

bool ChannelBase::isConnected() {
  return true;
}

// The parameter hides the member of the same name: the answer goes to the requester of this call,
// not to the channel's own.
void ChannelBase::getField(const GetFieldRequester::shared_pointer& requester,
                           const String& /*subField*/) {
  requester->getDone(notSupported("client asked for illegal field"), FieldConstPtr());
}

// There is no requester to report to here, so the refusal is an exception that the caller must be
// ready for.
AccessRights ChannelBase::getAccessRights(const PVFieldPtr& /*pvField*/) {
  throw std::logic_error("Not Implemented");
}

// The pattern of the create methods: the callback runs before the return, on the caller's thread,
// and carries the error status with null pointers. Nothing is added to a list.
ChannelProcess::shared_pointer ChannelBase::createChannelProcess(
    const ChannelProcessRequester::shared_pointer& channelProcessRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelProcessRequester->channelProcessConnect(notSupported("ChannelProcess not supported"),
                                                 ChannelProcess::shared_pointer());
  return ChannelProcess::shared_pointer();
}

ChannelGet::shared_pointer ChannelBase::createChannelGet(
    const ChannelGetRequester::shared_pointer& channelGetRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelGetRequester->channelGetConnect(notSupported("ChannelGet not supported"),
                                         ChannelGet::shared_pointer(), PVStructurePtr(),
                                         BitSetPtr());
  return ChannelGet::shared_pointer();
}

ChannelPut::shared_pointer ChannelBase::createChannelPut(
    const ChannelPutRequester::shared_pointer& channelPutRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelPutRequester->channelPutConnect(notSupported("ChannelPut not supported"),
                                         ChannelPut::shared_pointer(), PVStructurePtr(),
                                         BitSetPtr());
  return ChannelPut::shared_pointer();
}

ChannelPutGet::shared_pointer ChannelBase::createChannelPutGet(
    const ChannelPutGetRequester::shared_pointer& channelPutGetRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelPutGetRequester->channelPutGetConnect(notSupported("ChannelPutGet not supported"),
                                               ChannelPutGet::shared_pointer(), PVStructurePtr(),
                                               PVStructurePtr());
  return ChannelPutGet::shared_pointer();
}

ChannelRPC::shared_pointer ChannelBase::createChannelRPC(
    const ChannelRPCRequester::shared_pointer& channelRPCRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelRPCRequester->channelRPCConnect(notSupported("ChannelRPC not supported"),
                                         ChannelRPC::shared_pointer());
  return ChannelRPC::shared_pointer();
}

MonitorPtr ChannelBase::createMonitor(const std::shared_ptr<MonitorRequester>& monitorRequester,
                                      const PVStructurePtr& /*pvRequest*/) {
  // The cast gives null unless the channel object is itself a Monitor as well. The requester gets
  // the result of the cast, while the caller gets null in either case.
  MonitorPtr self = std::dynamic_pointer_cast<Monitor>(getPtrSelf());
  monitorRequester->monitorConnect(notSupported("ChannelMonitor not supported"), self,
                                   StructureConstPtr());
  return MonitorPtr();
}

ChannelArray::shared_pointer ChannelBase::createChannelArray(
    const ChannelArrayRequester::shared_pointer& channelArrayRequester,
    const PVStructurePtr& /*pvRequest*/) {
  channelArrayRequester->channelArrayConnect(notSupported("ChannelArray not supported"),
                                             ChannelArray::shared_pointer(), PVArrayPtr());
  return ChannelArray::shared_pointer();
}

void ChannelBase::printInfo() {
  std::puts("ChannelBase provides access to service");
}

void ChannelBase::printInfo(StringBuilder out) {
  out->append("ChannelBase provides access to service");
}

void ChannelBase::destroy() {
  {
    // The flag is read under the lock, so that a destroy on another thread is no data
    // race; the debug line still shows the state that this call found.
    Lock lock(mutex);
    if (ChannelBaseDebug::getLevel() > 0) {
      std::printf("ChannelBase::destroy beingDestroyed %s\n", beingDestroyed ? "true" : "false");
    }
    if (beingDestroyed)
      return;
    beingDestroyed = true;
  }
  // beingDestroyed keeps every other thread off the sets from here on.
  Lists::Others* others = lists ? lists->others.get() : nullptr;
  if (others) {
    destroyAll(others->channelProcessList);
    destroyAll(others->channelGetList);
    destroyAll(others->channelPutList);
    destroyAll(others->channelPutGetList);
    destroyAll(others->channelMonitorList);
  }
  if (firstRPC) {
    ChannelRPC::shared_pointer first = firstRPC;
    first->destroy();
    firstRPC.reset();
  }
  if (lists)
    destroyAll(lists->channelRPCList);
  if (others)
    destroyAll(others->channelArrayList);

  ChannelBasePtr self = getPtrSelf();
  // Every provider in this library that makes channels is a ChannelBaseProvider; a channel
  // given any other provider has nobody to remove it from, rather than a bad cast.
  ChannelBaseProvider* base = dynamic_cast<ChannelBaseProvider*>(provider.get());
  if (base)
    base->removeChannel(self);
}

void ChannelBase::addChannelProcess(const ChannelProcess::shared_pointer& channelProcess) {
  debugLine("ChannelBase::addChannelProcess");
  Lists::add(*this, &Lists::Others::channelProcessList, channelProcess);
}

void ChannelBase::addChannelGet(const ChannelGet::shared_pointer& channelGet) {
  debugLine("ChannelBase::addChannelGet");
  Lists::add(*this, &Lists::Others::channelGetList, channelGet);
}

void ChannelBase::addChannelPut(const ChannelPut::shared_pointer& channelPut) {
  debugLine("ChannelBase::addChannelPut");
  Lists::add(*this, &Lists::Others::channelPutList, channelPut);
}

void ChannelBase::addChannelPutGet(const ChannelPutGet::shared_pointer& channelPutGet) {
  debugLine("ChannelBase::addChannelPutGet");
  Lists::add(*this, &Lists::Others::channelPutGetList, channelPutGet);
}

void ChannelBase::addChannelMonitor(const MonitorPtr& monitor) {
  debugLine("ChannelBase::addChannelMonitor");
  Lists::add(*this, &Lists::Others::channelMonitorList, monitor);
}

void ChannelBase::addChannelRPC(const ChannelRPC::shared_pointer& channelRPC) {
  debugLine("ChannelBase::addChannelRPC");
  Lock lock(mutex);
  if (beingDestroyed || !channelRPC)
    return;
  if (lists && !lists->channelRPCList.empty()) {
    lists->channelRPCList.insert(channelRPC);
  } else if (!firstRPC) {
    firstRPC = channelRPC;
  } else if (!sameOwner(firstRPC, channelRPC)) {
    // A second one: both go to the side object's set.
    if (!lists)
      lists.reset(new Lists);
    lists->channelRPCList.insert(std::move(firstRPC));
    firstRPC.reset();
    lists->channelRPCList.insert(channelRPC);
  }
}

void ChannelBase::addChannelArray(const ChannelArray::shared_pointer& channelArray) {
  debugLine("ChannelBase::addChannelArray");
  Lists::add(*this, &Lists::Others::channelArrayList, channelArray);
}

void ChannelBase::removeChannelProcess(const ChannelProcess::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelProcess");
  Lists::remove(*this, &Lists::Others::channelProcessList, ref);
}

void ChannelBase::removeChannelGet(const ChannelGet::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelGet");
  Lists::remove(*this, &Lists::Others::channelGetList, ref);
}

void ChannelBase::removeChannelPut(const ChannelPut::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelPut");
  Lists::remove(*this, &Lists::Others::channelPutList, ref);
}

void ChannelBase::removeChannelPutGet(const ChannelPutGet::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelPutGet");
  Lists::remove(*this, &Lists::Others::channelPutGetList, ref);
}

void ChannelBase::removeChannelMonitor(const MonitorPtr& ref) {
  debugLine("ChannelBase::removeChannelMonitor");
  Lists::remove(*this, &Lists::Others::channelMonitorList, ref);
}

void ChannelBase::removeChannelRPC(const ChannelRPC::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelRPC");
  Lock lock(mutex);
  if (beingDestroyed)
    return;
  if (firstRPC) {
    if (sameOwner(firstRPC, ref))
      firstRPC.reset();
  } else if (lists) {
    lists->channelRPCList.erase(ref);
  }
}

void ChannelBase::removeChannelArray(const ChannelArray::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelArray");
  Lists::remove(*this, &Lists::Others::channelArrayList, ref);
}

}  // namespace lantra
}  // namespace tarvic
