// Service hosting: the process-wide "pvService" provider (PVServiceProvider), which hosts
// service records (ServicePVTop) by channel name, and the server context (PVServiceChannelCTX)
// that serves that provider to remote clients from its own thread "pvServiceChannel".
// Ownership: both are singletons held in function-static shared pointers until process exit
// (they die with the other static objects, after main returns). The provider owns the
// records added to it; the server context owns its factory, its server context and its
// thread.
// Threads: any thread; see each class. The lock order is written once in pv/channelBase.h.
#ifndef PV_PVSERVICEPROVIDER_H
#define PV_PVSERVICEPROVIDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lantra/channel.h"
#include "lantra/serverContext.h"
#include "morvel/event.h"
#include "morvel/lock.h"
#include "morvel/thread.h"
#include "pv/channelBase.h"
#include "pv/vendralExport.h"
#include "tarvic/tarvicThread.h"

namespace tarvic {
namespace vendral {

using lantra::ChannelBase;
using lantra::ChannelBaseProvider;
using lantra::ChannelBaseProviderFactory;
using lantra::ChannelBaseProviderFactoryPtr;
using lantra::ChannelBasePtr;
using lantra::ChannelProvider;
using lantra::ChannelRequester;
using morvel::String;

// A service record: something that answers one channel name with channels of its own.
// Ownership: held by the provider from addRecord until removeRecord or destroy.
// Threads: the provider calls all three with its own mutex held, from whichever thread looks
// a name up (the channel-protocol library's), lists the records (an operator's command) or
// destroys the provider; they must not add or remove records of that provider.
class VENDRAL_API ServicePVTop {
 public:
  virtual ~ServicePVTop() = default;
  // The channel name under which the record is found; asked again on every look-up.
  virtual String getName() = 0;
  // A new channel for requester, holding provider (this provider). Never empty.
  virtual ChannelBasePtr createChannel(const ChannelRequester::shared_pointer& requester,
                                       const ChannelProvider::shared_pointer& provider) = 0;
  // Called by the provider's destroy, once per listing.
  virtual void destroy() = 0;
};
typedef std::shared_ptr<ServicePVTop> ServicePVTopPtr;

class ServicePVTopBase;
typedef std::shared_ptr<ServicePVTopBase> ServicePVTopBasePtr;
typedef std::set<ServicePVTopBasePtr, std::owner_less<ServicePVTopBasePtr>> ServicePVTopBaseList;

class PVServiceProvider;
typedef std::shared_ptr<PVServiceProvider> PVServiceProviderPtr;

// One listing of the provider's record list, as listRecords reports it.
struct ServiceRecordInfo {
  String name;                   // the record's getName() when listed
  ServicePVTopPtr record;        // the record itself
  std::size_t openChannels = 0;  // channels made on this listing and not yet destroyed
  std::uint64_t listing = 0;     // numbers the listings in the order they were added, from 1
};

// PVServiceProvider is the channel provider "pvService". It finds records by exact channel
// name and lets the chosen record make the channel, which it then reports to the requester.
// Ownership: the singleton; also held by its factory and by every channel it made. The
// destructor runs destroy.
// Threads: any thread. Its own `mutex` guards topList and listingCount and is held for the
// whole of every operation, including the record and requester call-backs (own mutex before
// the base's mutex).
class VENDRAL_API PVServiceProvider : public ChannelBaseProvider {
 public:
  // The singleton, created on the first call; never reset while the process runs.
  static PVServiceProviderPtr getPVServiceProvider();

  // Calls every record's destroy and forgets all records. The base's channels are left
  // alone, and the provider stays usable: records may be added again.
  virtual void destroy() override;
  // Runs destroy(); the channels of the base are left alone.
  virtual ~PVServiceProvider();
  PVServiceProvider(const PVServiceProvider&) = delete;
  PVServiceProvider& operator=(const PVServiceProvider&) = delete;

  // Tells the requester whether a record answers name (exact comparison); returns empty.
  virtual lantra::ChannelFind::shared_pointer channelFind(
      const String& name,
      const lantra::ChannelFindRequester::shared_pointer& channelFindRequester) override;
  using ChannelBaseProvider::createChannel;
  // Makes a channel on the earliest listed record that answers channelName, reports it with
  // Status::Ok; without such a record tells the requester "pv not found" and returns empty.
  // priority and address are not used. Exceptions of the record propagate.
  virtual lantra::Channel::shared_pointer createChannel(
      const String& channelName, const ChannelRequester::shared_pointer& channelRequester,
      short priority, const String& address) override;

  // Lists the record; the same record or name twice is accepted and listed twice.
  void addRecord(const ServicePVTopPtr& servicePVTop);
  // Withdraws the earliest listing of this very record (pointer identity), without calling
  // its destroy; its open channels keep working. An unlisted record changes nothing.
  void removeRecord(ServicePVTopPtr& servicePVTop);

  // The listings in look-up order, which is the order they were added in: of two listings
  // answering one name, the earlier one serves. Reading only; nothing is reported to anyone.
  std::vector<ServiceRecordInfo> listRecords();

 protected:
  // A destroyed channel leaves its record's channel set at once.
  void channelRemoved(const ChannelBasePtr& channel) override;

 private:
  PVServiceProvider();

  // Guarded by mutex.
  ServicePVTopBaseList topList;
  morvel::Mutex mutex;
  // Guarded by mutex: the number of listings ever added.
  std::uint64_t listingCount = 0;
};

class PVServiceChannelCTX;
typedef std::shared_ptr<PVServiceChannelCTX> PVServiceChannelCTXPtr;

// PVServiceChannelCTX serves the "pvService" provider: when first obtained it wraps the
// provider in a factory, creates a server context and starts the thread "pvServiceChannel",
// which registers the factory and stays in the context's serve() until shutdown.
// Ownership: the singleton, destroyed at process exit (see the destructor). It does not
// unregister the factory.
// Threads: obtain it from any thread; the shell commands switch the factory's registration
// from the shell's thread while the server thread runs.
class VENDRAL_API PVServiceChannelCTX : public tarvicThreadRunable,
                                        public std::enable_shared_from_this<PVServiceChannelCTX> {
 public:
  // The singleton, created (and its thread started) on the first call. An error while
  // creating it propagates and leaves the singleton empty, so the next call tries again.
  static PVServiceChannelCTXPtr getPVServiceChannelCTX();

  // Shuts the context down, waits for run() to finish with it, pauses 1.0 second and waits
  // for the thread to exit. Runs at process exit. A thread held up by a service past the
  // bounded wait is reported on standard error and left behind with its own copies of the
  // context and the factory; the pause is still made, and a reaper joins the thread should
  // it ever finish.
  virtual ~PVServiceChannelCTX();
  PVServiceChannelCTX(const PVServiceChannelCTX&) = delete;
  PVServiceChannelCTX& operator=(const PVServiceChannelCTX&) = delete;

  // The thread's body; entered once, on "pvServiceChannel". Signals `event` on every way
  // out; an exception from the server context is reported on standard error.
  virtual void run() override;

  // The factory that wraps the "pvService" provider.
  ChannelBaseProviderFactoryPtr getPVServiceProviderFactory() { return pvServiceProviderFactory; }

 private:
  PVServiceChannelCTX();

  // Signalled by run() once it has finished with the context; the destructor waits on it.
  morvel::Event event;
  // Set before the thread starts; run() works on copies of both.
  ChannelBaseProviderFactoryPtr pvServiceProviderFactory;
  lantra::ServerContextImpl::shared_pointer ctx;
  // Stored after the thread has started; used only by the destructor.
  std::unique_ptr<morvel::Thread> thread;
};

}  // namespace vendral
}  // namespace tarvic

#endif  // PV_PVSERVICEPROVIDER_H
