// ChannelBase: the server-side channel that refuses every request kind it does not serve,
// and the process-wide debug level.
#include "pv/channelBase.h"

#include <cstdio>
#include <stdexcept>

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

// Shared by the seven add and remove operations: the set only changes while the channel
// is live.
template <typename Set, typename Ptr>
void addTo(morvel::Mutex& mutex, const bool& beingDestroyed, Set& set, const Ptr& ptr) {
  // beingDestroyed comes in by reference so that it is read here, under the lock. Passed by value
  // it would be read before the lock, and an object could enter the set after destroy() had
  // started to empty it. An addition that comes too late is dropped without a report, and the
  // channel will not destroy that object.
  Lock lock(mutex);
  if (!beingDestroyed)
    set.insert(ptr);
}

template <typename Set, typename Ptr>
void removeFrom(morvel::Mutex& mutex, const bool& beingDestroyed, Set& set, const Ptr& ptr) {
  Lock lock(mutex);
  if (!beingDestroyed)
    set.erase(ptr);
}

// Runs without the channel's lock: once beingDestroyed is set only destroy() changes the
// sets, and a request object's remove call from its own destroy changes nothing.
// The same for a set of the side object, which the first addition makes.
template <typename Lists, typename Set, typename Ptr>
void addToOther(morvel::Mutex& mutex, const bool& beingDestroyed, std::unique_ptr<Lists>& lists,
                Set Lists::*set, const Ptr& ptr) {
  // The list is named by a member pointer, not by a reference, because the side object may not
  // exist yet when the caller names it. The object is made under the lock, so two first additions
  // at once cannot both make one.
  Lock lock(mutex);
  if (beingDestroyed)
    return;
  if (!lists)
    lists.reset(new Lists);
  ((*lists).*set).insert(ptr);
}

template <typename Lists, typename Set, typename Ptr>
void removeFromOther(morvel::Mutex& mutex, const bool& beingDestroyed,
                     const std::unique_ptr<Lists>& lists, Set Lists::*set, const Ptr& ptr) {
  // A null side object means that nothing was ever added to these lists, so there is nothing to
  // erase and none is made.
  Lock lock(mutex);
  if (!beingDestroyed && lists)
    ((*lists).*set).erase(ptr);
}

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

// The six lists other than the RPC one, made together on the first addition to one of them. A
// channel that only has RPC requests never allocates this. The definition must stay above the
// destructor, since the owning unique_ptr needs the complete type to delete it.
struct ChannelBase::OtherLists {
  OwnerSet<ChannelProcess> channelProcessList;
  OwnerSet<ChannelGet> channelGetList;
  OwnerSet<ChannelPut> channelPutList;
  OwnerSet<ChannelPutGet> channelPutGetList;
  OwnerSet<Monitor> channelMonitorList;
  OwnerSet<ChannelArray> channelArrayList;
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

// Only the first call does the work. A later or concurrent call returns at once, so its return
// does not mean that the requests have already been destroyed.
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
  OtherLists* others = otherLists.get();
  // Null when only RPC requests, or none, were added. It can be used without the lock, as
  // addToOther makes no side object once the flag is set. With one get and two RPC requests, the
  // get list takes one pass, the RPC list two and the others none.
  if (others) {
    destroyAll(others->channelProcessList);
    destroyAll(others->channelGetList);
    destroyAll(others->channelPutList);
    destroyAll(others->channelPutGetList);
    destroyAll(others->channelMonitorList);
  }
  // The RPC list lies in the channel itself and is emptied between the monitors and the arrays,
  // which is why others is tested twice.
  destroyAll(channelRPCList);
  if (others)
    destroyAll(others->channelArrayList);

  // Holds a reference to the channel while the provider erases its own, which could otherwise be
  // the last.
  ChannelBasePtr self = getPtrSelf();
  // Every provider in this library that makes channels is a ChannelBaseProvider; a channel
  // given any other provider has nobody to remove it from, rather than a bad cast.
  ChannelBaseProvider* base = dynamic_cast<ChannelBaseProvider*>(provider.get());
  // Called with the channel's mutex released. The provider's destroy() holds the provider's mutex
  // while it calls this method, so taking the two in the opposite order here could deadlock.
  if (base)
    base->removeChannel(self);
}

// The debug line comes before the lock is taken, so it appears even when the addition is then
// dropped.
void ChannelBase::addChannelProcess(const ChannelProcess::shared_pointer& channelProcess) {
  debugLine("ChannelBase::addChannelProcess");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelProcessList, channelProcess);
}

void ChannelBase::addChannelGet(const ChannelGet::shared_pointer& channelGet) {
  debugLine("ChannelBase::addChannelGet");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelGetList, channelGet);
}

void ChannelBase::addChannelPut(const ChannelPut::shared_pointer& channelPut) {
  debugLine("ChannelBase::addChannelPut");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelPutList, channelPut);
}

void ChannelBase::addChannelPutGet(const ChannelPutGet::shared_pointer& channelPutGet) {
  debugLine("ChannelBase::addChannelPutGet");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelPutGetList, channelPutGet);
}

void ChannelBase::addChannelMonitor(const MonitorPtr& monitor) {
  debugLine("ChannelBase::addChannelMonitor");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelMonitorList, monitor);
}

// Uses addTo, as this set needs no side object.
void ChannelBase::addChannelRPC(const ChannelRPC::shared_pointer& channelRPC) {
  debugLine("ChannelBase::addChannelRPC");
  addTo(mutex, beingDestroyed, channelRPCList, channelRPC);
}

void ChannelBase::addChannelArray(const ChannelArray::shared_pointer& channelArray) {
  debugLine("ChannelBase::addChannelArray");
  addToOther(mutex, beingDestroyed, otherLists, &OtherLists::channelArrayList, channelArray);
}

// A request may call this from its own destroy() while the channel is being destroyed: the call
// then changes nothing, and destroyAll erases the entry.
void ChannelBase::removeChannelProcess(const ChannelProcess::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelProcess");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelProcessList, ref);
}

void ChannelBase::removeChannelGet(const ChannelGet::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelGet");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelGetList, ref);
}

void ChannelBase::removeChannelPut(const ChannelPut::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelPut");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelPutList, ref);
}

void ChannelBase::removeChannelPutGet(const ChannelPutGet::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelPutGet");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelPutGetList, ref);
}

void ChannelBase::removeChannelMonitor(const MonitorPtr& ref) {
  debugLine("ChannelBase::removeChannelMonitor");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelMonitorList, ref);
}

// The counterpart of addChannelRPC, on the channel's own set; like the other remove methods it
// only drops the reference and does not destroy the request.
void ChannelBase::removeChannelRPC(const ChannelRPC::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelRPC");
  removeFrom(mutex, beingDestroyed, channelRPCList, ref);
}

void ChannelBase::removeChannelArray(const ChannelArray::shared_pointer& ref) {
  debugLine("ChannelBase::removeChannelArray");
  removeFromOther(mutex, beingDestroyed, otherLists, &OtherLists::channelArrayList, ref);
}

}  // namespace lantra
}  // namespace tarvic
