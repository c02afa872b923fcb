// The channel framework: ready-made server-side channels (ChannelBase), a provider base that
// keeps and tears down its channels (ChannelBaseProvider), a factory that offers one provider
// object to the channel-protocol library's registry (ChannelBaseProviderFactory), and the
// process-wide debug level (ChannelBaseDebug).
// Ownership: channels, providers and factories are always created straight into a shared
// pointer of their concrete type, since they hand themselves out. A channel holds its
// provider and its request objects; the provider holds its channels; destroy() breaks these
// cycles (destroying a provider destroys its channels, destroying a channel destroys its
// request objects and removes it from its provider).
// Threads: every operation may be called from any thread: the channel-protocol library's
// server threads, the host shell's thread and user code.
//
// Lock order of the whole library (each mutex is recursive, so the holder may take it
// again; a lock further down the list is never held while one above it is taken):
//   1. the singleton mutexes: getPVServiceChannelCTX's, then getPVServiceProvider's;
//   2. a ChannelBaseProviderFactory's mutex (held around the registry call, which takes the
//      registry's own lock);
//   3. the "pvService" provider's own mutex (PVServiceProvider);
//   4. the provider base's mutex (ChannelBaseProvider);
//   5. a channel's mutex (ChannelBase), held only for one flag test and one set operation.
// Requester call-backs are made with the provider mutexes 3 and 4 held. A service's request
// runs under its RPC request object's own mutex; the library takes no other lock while
// holding that one, so what the service locks from there is its own matter.
#ifndef PV_CHANNELBASE_H
#define PV_CHANNELBASE_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lantra/channel.h"
#include "morvel/lock.h"
#include "pv/vendralExport.h"

namespace tarvic {
namespace lantra {

// The process-wide debug level: 0 when the library is loaded, never reset by it. Only
// ChannelBase reads it, and only to test whether it is above 0. ChannelBaseDebug reads and
// writes it without a lock but atomically, so the shell may set it while server threads
// read it; outside code should go through ChannelBaseDebug too.
extern VENDRAL_API int ChannelBaseDebugLevel;

class VENDRAL_API ChannelBaseDebug {
 public:
  // Stores level in ChannelBaseDebugLevel; any int is accepted.
  static void setLevel(int level);
  // Returns ChannelBaseDebugLevel.
  static int getLevel();
};

class ChannelBase;
class ChannelBaseProvider;
class ChannelBaseProviderFactory;

typedef std::shared_ptr<ChannelBase> ChannelBasePtr;
// Entries are compared by owner: two shared pointers sharing one object are one entry.
typedef std::set<ChannelBasePtr, std::owner_less<ChannelBasePtr>> ChannelBaseList;
typedef std::shared_ptr<ChannelBaseProvider> ChannelBaseProviderPtr;
typedef std::shared_ptr<ChannelBaseProviderFactory> ChannelBaseProviderFactoryPtr;

// ChannelBase answers every identity query from its provider, requester and name, refuses
// every kind of request with a type-2 Status passed to the requester, keeps the request
// objects that a concrete channel registers, and destroys them in destroy().
// Ownership: must be owned by a shared pointer before destroy() or createMonitor() runs.
// It holds its provider (a ChannelBaseProvider) and its requester.
// Threads: any thread. `mutex` guards the seven request sets and beingDestroyed; it is never
// held while calling a requester, a request object or the provider.
class VENDRAL_API ChannelBase : public Channel, public std::enable_shared_from_this<ChannelBase> {
 public:
  // REQUIRES: requester is not empty; provider is a live ChannelBaseProvider.
  // Prints "ChannelBase::ChannelBase" while the debug level is above 0.
  ChannelBase(const ChannelProvider::shared_pointer& provider,
              const ChannelRequester::shared_pointer& requester, const String& name);
  // Prints "ChannelBase::~ChannelBase" while the debug level is above 0; does not destroy.
  virtual ~ChannelBase();
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;

  // Returns requester->getRequesterName().
  virtual String getRequesterName() override;
  // Forwards both arguments unchanged to the channel's requester.
  virtual void message(const String& message, MessageType messageType) override;
  // Returns the provider given at construction.
  virtual ChannelProvider::shared_pointer getProvider() override;
  // Returns "local".
  virtual String getRemoteAddress() override;
  // Returns CONNECTED, also after destroy().
  virtual ConnectionState getConnectionState() override;
  // Returns the name given at construction.
  virtual String getChannelName() override;
  // Returns the requester given at construction.
  virtual ChannelRequester::shared_pointer getChannelRequester() override;
  // Returns true, also after destroy().
  virtual bool isConnected() override;
  // Tells requester getDone with "client asked for illegal field" and an empty field.
  virtual void getField(const GetFieldRequester::shared_pointer& requester,
                        const String& subField) override;
  // Throws std::logic_error "Not Implemented".
  virtual AccessRights getAccessRights(const PVFieldPtr& pvField) override;

  // Each create operation below is refused: the requester's connect call-back gets a type-2
  // Status "<kind> not supported" and empty pointers, and the result is empty. Concrete
  // channels override the kinds they serve. pvRequest is not looked at.
  virtual ChannelProcess::shared_pointer createChannelProcess(
      const ChannelProcessRequester::shared_pointer& channelProcessRequester,
      const PVStructurePtr& pvRequest) override;
  virtual ChannelGet::shared_pointer createChannelGet(
      const ChannelGetRequester::shared_pointer& channelGetRequester,
      const PVStructurePtr& pvRequest) override;
  virtual ChannelPut::shared_pointer createChannelPut(
      const ChannelPutRequester::shared_pointer& channelPutRequester,
      const PVStructurePtr& pvRequest) override;
  virtual ChannelPutGet::shared_pointer createChannelPutGet(
      const ChannelPutGetRequester::shared_pointer& channelPutGetRequester,
      const PVStructurePtr& pvRequest) override;
  virtual ChannelRPC::shared_pointer createChannelRPC(
      const ChannelRPCRequester::shared_pointer& channelRPCRequester,
      const PVStructurePtr& pvRequest) override;
  // "ChannelMonitor not supported"; monitorConnect gets this channel cast to Monitor (empty
  // unless the concrete channel is also a Monitor) and an empty structure.
  virtual MonitorPtr createMonitor(const std::shared_ptr<MonitorRequester>& monitorRequester,
                                   const PVStructurePtr& pvRequest) override;
  virtual ChannelArray::shared_pointer createChannelArray(
      const ChannelArrayRequester::shared_pointer& channelArrayRequester,
      const PVStructurePtr& pvRequest) override;

  // Writes "ChannelBase provides access to service" and a newline to standard output.
  virtual void printInfo() override;
  // Appends the same 38 characters, without a newline, to *out.
  virtual void printInfo(StringBuilder out) override;

  // Marks the channel destroyed (once), destroys every registered request object in the
  // order process, get, put, put-get, monitor, RPC, array, then removes the channel from
  // its provider. A second call returns at once. Nothing is sent to the requester.
  // Exceptions from a request object's destroy propagate; the flag stays set.
  virtual void destroy() override;

  // Registration of request objects: add inserts (a pointer already present stays one
  // entry), remove erases (an absent pointer changes nothing). Both are ignored once the
  // channel is being destroyed. Each prints its qualified name while the level is above 0.
  void addChannelProcess(const ChannelProcess::shared_pointer& channelProcess);
  void addChannelGet(const ChannelGet::shared_pointer& channelGet);
  void addChannelPut(const ChannelPut::shared_pointer& channelPut);
  void addChannelPutGet(const ChannelPutGet::shared_pointer& channelPutGet);
  void addChannelMonitor(const MonitorPtr& monitor);
  void addChannelRPC(const ChannelRPC::shared_pointer& channelRPC);
  void addChannelArray(const ChannelArray::shared_pointer& channelArray);
  void removeChannelProcess(const ChannelProcess::shared_pointer& ref);
  void removeChannelGet(const ChannelGet::shared_pointer& ref);
  void removeChannelPut(const ChannelPut::shared_pointer& ref);
  void removeChannelPutGet(const ChannelPutGet::shared_pointer& ref);
  void removeChannelMonitor(const MonitorPtr& ref);
  void removeChannelRPC(const ChannelRPC::shared_pointer& ref);
  void removeChannelArray(const ChannelArray::shared_pointer& ref);

 protected:
  // A shared pointer to this channel; throws std::bad_weak_ptr when none owns it.
  ChannelBasePtr getPtrSelf() { return shared_from_this(); }

 private:
  // Constant after construction.
  const ChannelProvider::shared_pointer provider;
  const ChannelRequester::shared_pointer requester;
  const String channelName;
  // The seven request sets, each compared by owner. The RPC set's one entry is kept in place
  // as firstRPC while it is its only one, as on nearly every channel of this library; the
  // rest lives in a side object made when needed (defined in the library's source).
  struct Lists;

  // Guarded by mutex. firstRPC and the side object's RPC set are never both filled.
  ChannelRPC::shared_pointer firstRPC;
  std::unique_ptr<Lists> lists;
  bool beingDestroyed;
  morvel::Mutex mutex;
};

// ChannelBaseProvider keeps the channels it created and destroys them in destroy().
// Subclasses provide channelFind and the four-argument createChannel and report through
// channelFound, channelNotCreated and channelCreated.
// Ownership: always held by a shared pointer of its concrete type; its channels hold it back
// and destroy() breaks the cycle.
// Threads: any thread. `mutex` (recursive) guards channelList and beingDestroyed; it is held
// while destroy() calls each channel's destroy and while channelCreated calls the requester.
// A provider's mutex comes before any channel's mutex (see the lock order above).
class VENDRAL_API ChannelBaseProvider : public ChannelProvider,
                                        public std::enable_shared_from_this<ChannelBaseProvider> {
 public:
  // Prints nothing; nothing is registered anywhere.
  explicit ChannelBaseProvider(const String& providerName);
  // Releases the channel references; does not destroy the channels.
  virtual ~ChannelBaseProvider();
  ChannelBaseProvider(const ChannelBaseProvider&) = delete;
  ChannelBaseProvider& operator=(const ChannelBaseProvider&) = delete;

  // Marks the provider destroyed, destroys every channel in channelList (their removeChannel
  // calls are then ignored) and clears the list. A later call destroys what was added since.
  virtual void destroy() override;
  // Returns the name given at construction.
  virtual String getProviderName() override;
  // Subclasses decide whether the name is served and report it with channelFound.
  virtual ChannelFind::shared_pointer channelFind(
      const String& channelName,
      const ChannelFindRequester::shared_pointer& channelFindRequester) override = 0;
  // Calls the four-argument form with an empty address and returns its result.
  virtual Channel::shared_pointer createChannel(
      const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
      short priority) override;
  // Subclasses make a channel whose provider is getPtrSelf() and report it with
  // channelCreated, or report channelNotCreated and return empty.
  virtual Channel::shared_pointer createChannel(
      const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
      short priority, const String& address) override = 0;

  // Tells the requester channelFindResult: Status::Ok and true, or a type-2 Status
  // "pv not found" and false; the ChannelFind pointer is empty. Takes no lock.
  void channelFound(bool found, const ChannelFindRequester::shared_pointer& channelFindRequester);
  // Tells the requester channelCreated with a type-2 Status "pv not found" and an empty
  // channel. Takes no lock.
  void channelNotCreated(const ChannelRequester::shared_pointer& channelRequester);
  // Adds the channel to channelList (also after destroy) and tells the channel's own
  // requester channelCreated with Status::Ok and the channel, all under mutex.
  void channelCreated(const ChannelBasePtr& channel);
  // Drops the channel from channelList; ignored after destroy. ChannelBase::destroy calls it.
  // Then, with no lock of this provider held, calls channelRemoved.
  void removeChannel(const ChannelBasePtr& channel);

 protected:
  // A shared pointer to this provider; throws std::bad_weak_ptr when none owns it.
  ChannelBaseProviderPtr getPtrSelf() { return shared_from_this(); }
  // Called by removeChannel after the channel has left channelList, on the thread that
  // destroys the channel and with this provider's mutex released, so that a subclass may
  // take its own mutex (which comes first in the lock order) and drop what it keeps of the
  // channel. Not called for removals that destroy() ignores. Does nothing here.
  virtual void channelRemoved(const ChannelBasePtr& channel);

 private:
  // Constant after construction.
  const String providerName;
  // Guarded by mutex.
  ChannelBaseList channelList;
  bool beingDestroyed;
  morvel::Mutex mutex;
};

// ChannelBaseProviderFactory offers one existing provider object to the channel-protocol
// library's provider-factory registry under the provider's name, and withdraws it again.
// Ownership: must be owned by a shared pointer before registerSelf or unregisterSelf runs.
// It holds the provider; the registry holds the factory while it is registered. The
// destructor does not unregister.
// Threads: any thread. `mutex` guards isRegistered together with the registry call, so a
// server thread's registerSelf and a shell command's register or unregister may run at the
// same moment and the factory is never registered twice.
class VENDRAL_API ChannelBaseProviderFactory
    : public ChannelProviderFactory,
      public std::enable_shared_from_this<ChannelBaseProviderFactory> {
 public:
  // Not registered yet. The provider is not checked; getFactoryName needs one.
  explicit ChannelBaseProviderFactory(const ChannelProvider::shared_pointer& provider);
  // Releases the provider; does not unregister.
  virtual ~ChannelBaseProviderFactory();
  ChannelBaseProviderFactory(const ChannelBaseProviderFactory&) = delete;
  ChannelBaseProviderFactory& operator=(const ChannelBaseProviderFactory&) = delete;

  // Returns the provider's current name.
  virtual String getFactoryName() override;
  // Returns the provider, the same object on every call.
  virtual ChannelProvider::shared_pointer sharedInstance() override;
  // Throws std::runtime_error "not supported".
  virtual ChannelProvider::shared_pointer newInstance() override;

  // When not registered: marks the factory registered, then registers it with the
  // registry. Otherwise does nothing. std::bad_weak_ptr propagates (flag already set) when
  // no shared pointer owns the factory.
  void registerSelf();
  // When registered: marks the factory unregistered, then withdraws it from the registry.
  // Otherwise does nothing.
  void unregisterSelf();

 private:
  // Guarded by mutex.
  bool isRegistered;
  // Constant after construction.
  const ChannelProvider::shared_pointer instance;
  morvel::Mutex mutex;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // PV_CHANNELBASE_H
