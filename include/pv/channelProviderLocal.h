// ChannelProviderLocal is the channel provider "local": it owns no channels of its own and
// hands each channel look-up and channel creation to the provider registered for that channel
// name. The server runner (the shell command startChannelProviderLocal) makes a new, empty
// instance each time it starts and offers it to the provider-factory registry under "local";
// other code obtains it there and fills its table with registerProvider.
// Ownership: only the server runner creates instances, straight into a shared pointer. The
// table holds the registered providers by shared pointer; destroy() destroys them and
// empties the table, the destructor only releases them.
// Threads: channel-protocol library threads (look-ups) and whoever registers or destroys.
// Every operation holds `mutex` (recursive) for its whole run, delegated calls included, so a
// delegate may call back into this provider from the same thread; another thread waits.
#ifndef PV_CHANNELPROVIDERLOCAL_H
#define PV_CHANNELPROVIDERLOCAL_H

#include <memory>
#include <string>
#include <vector>

#include "lantra/channel.h"
#include "morvel/lock.h"
#include "pv/vendralExport.h"

namespace tarvic {
namespace vendral {

class ChannelProviderLocal;
typedef std::shared_ptr<ChannelProviderLocal> ChannelProviderLocalPtr;
typedef std::vector<lantra::ChannelProviderPtr> ChannelProviderPtrArray;
typedef std::vector<std::string> StringArray;

class VENDRAL_API ChannelProviderLocal : public lantra::ChannelProvider,
                                         public std::enable_shared_from_this<ChannelProviderLocal> {
 public:
  typedef std::shared_ptr<ChannelProviderLocal> shared_pointer;

  // Adds one entry at the end of the table. Names and providers need not be unique: the
  // first entry with a name wins every look-up of it.
  void registerProvider(const std::string& channelName, const lantra::ChannelProviderPtr& provider);

  // One entry of the table, as listRegistrations reports it.
  struct Registration {
    std::string channelName;
    lantra::ChannelProviderPtr provider;
  };
  // The table in registration order, which is the look-up order: of two entries with one
  // name, the earlier answers. Reading only; no provider is called.
  std::vector<Registration> listRegistrations();

  // Destroys every registered provider, once per entry, and empties the table. The
  // provider stays usable; a second call finds nothing to destroy.
  virtual void destroy() override;
  // Releases the table without destroying the registered providers.
  virtual ~ChannelProviderLocal();
  // "local", also after destroy().
  virtual std::string getProviderName() override;
  // Returns what the provider registered for channelName (exact, case-sensitive match)
  // returns; it alone answers the requester. Returns null, and tells the requester nothing,
  // when no entry has that name.
  virtual lantra::ChannelFindPtr channelFind(
      const std::string& channelName,
      const lantra::ChannelFindRequesterPtr& channelFindRequester) override;
  // As channelFind: delegates to the registered provider, always with priority 0, and
  // returns its result; null, with no call to the requester, when no entry has the name.
  virtual lantra::ChannelPtr createChannel(const std::string& channelName,
                                           const lantra::ChannelRequesterPtr& channelRequester,
                                           short priority) override;
  // The same as the three-argument form; address is not used.
  virtual lantra::ChannelPtr createChannel(const std::string& channelName,
                                           const lantra::ChannelRequesterPtr& channelRequester,
                                           short priority, const std::string& address) override;

  ChannelProviderLocal(const ChannelProviderLocal&) = delete;
  ChannelProviderLocal& operator=(const ChannelProviderLocal&) = delete;

 private:
  // Made only by the server runner (and the unit tests' peer), straight into a shared
  // pointer, which sets the self-reference.
  friend class ChannelProviderLocalRun;
  friend class ChannelProviderLocalTestPeer;
  ChannelProviderLocal();
  ChannelProviderLocalPtr getPtrSelf() { return shared_from_this(); }

  // Guarded by mutex.
  ChannelProviderPtrArray channelProviders;
  StringArray channelNames;
  morvel::Mutex mutex;
  bool beingDestroyed;
};

}  // namespace vendral
}  // namespace tarvic

#endif  // PV_CHANNELPROVIDERLOCAL_H
