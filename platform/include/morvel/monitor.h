// Monitor is a subscription request object; MonitorRequester receives its call-backs.
// Ownership: both are held by shared pointers. The channel that made a monitor holds it
// until destroy(); the monitor holds its requester only to call it back, and the requester's
// owner (the client) keeps it alive. An element from poll() belongs to the caller until it
// is handed back through release(); destroy() breaks the cycle with the channel.
// Threads: start, stop, poll, release and destroy may be called from any thread, also from
// inside a call-back. monitorConnect, monitorEvent and unlisten arrive on the channel-protocol
// library's threads, or inside the call that causes them (a channel that has no monitors
// answers monitorConnect with an error inside createMonitor); a requester must not block in
// them, since it would hold up the library thread that delivers them.
#ifndef MORVEL_MONITOR_H
#define MORVEL_MONITOR_H

#include <memory>

#include "morvel/pvDataFwd.h"
#include "morvel/requester.h"
#include "morvel/status.h"

namespace tarvic {
namespace morvel {

class Monitor;
typedef std::shared_ptr<Monitor> MonitorPtr;

// One update: the changed structure with the bits of the fields that changed and overran.
struct MonitorElement {
  typedef std::shared_ptr<MonitorElement> shared_pointer;
  PVStructurePtr pvStructure;
  BitSetPtr changedBitSet;
  BitSetPtr overrunBitSet;
};
typedef std::shared_ptr<MonitorElement> MonitorElementPtr;

class Monitor : public Destroyable {
 public:
  typedef std::shared_ptr<Monitor> shared_pointer;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  // The next queued update, or null when none is waiting.
  virtual MonitorElementPtr poll() = 0;
  // Gives an update obtained from poll() back to the monitor.
  virtual void release(const MonitorElementPtr& monitorElement) = 0;
};

class MonitorRequester : public virtual Requester {
 public:
  typedef std::shared_ptr<MonitorRequester> shared_pointer;
  virtual void monitorConnect(const Status& status, const MonitorPtr& monitor,
                              const StructureConstPtr& structure) = 0;
  virtual void monitorEvent(const MonitorPtr& monitor) = 0;
  virtual void unlisten(const MonitorPtr& monitor) = 0;
};

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_MONITOR_H
