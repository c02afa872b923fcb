// RPC services: a service writer implements ServiceRPC and publishes it under a channel name
// by constructing a ServiceChannelRPC. Every RPC request that a client sends on a channel of
// that name is handed to the service's request together with the client's requester, and
// the service answers through that requester's requestDone.
// Ownership: the service object is shared by the handle, the record that the handle
// publishes on the "pvService" provider, every channel made for it and every request object
// on those channels; it lives until the last of them lets go. The provider owns the record.
// Threads: a handle is constructed on the service writer's thread; request runs on the
// channel-protocol library's threads.
#ifndef PV_SERVICE_H
#define PV_SERVICE_H

#include <memory>
#include <string>

#include "lantra/channel.h"
#include "pv/vendralExport.h"

namespace tarvic {
namespace vendral {

// The interface that a service writer implements. The library never creates one.
// Threads: request may be called from any library thread, with the request object's own
// mutex held; requests on one request object never overlap.
class VENDRAL_API ServiceRPC {
 public:
  virtual ~ServiceRPC() = default;
  // Called once by the destructor of each ServiceChannelRPC that published the service.
  // Requests may still arrive afterwards through channels that are open.
  virtual void destroy() = 0;
  // Handles one request; answers with channelRPCRequester->requestDone(status, response),
  // now or later. An exception propagates to the caller of ChannelRPC::request.
  virtual void request(const lantra::ChannelRPCRequester::shared_pointer& channelRPCRequester,
                       const morvel::PVStructurePtr& pvArgument) = 0;
};
typedef std::shared_ptr<ServiceRPC> ServiceRPCPtr;

// ServiceChannelRPC publishes a ServiceRPC under a channel name on the "pvService" provider.
// Ownership: kept by the service writer. It holds the service but not the record it
// publishes, so neither destroy nor the destructor withdraws the record (removeRecord on
// the provider does).
// Threads: construct and release from any thread.
class VENDRAL_API ServiceChannelRPC : public std::enable_shared_from_this<ServiceChannelRPC> {
 public:
  // Publishes serviceRPC under channelName. The name is not checked for being new.
  // Throws std::invalid_argument, publishing nothing, when serviceRPC is empty.
  ServiceChannelRPC(const morvel::String& channelName, const ServiceRPCPtr& serviceRPC);
  // Calls the service's destroy once; the record stays published.
  virtual ~ServiceChannelRPC();
  ServiceChannelRPC(const ServiceChannelRPC&) = delete;
  ServiceChannelRPC& operator=(const ServiceChannelRPC&) = delete;

  // Does nothing: the service stays published and reachable.
  virtual void destroy();

 private:
  ServiceRPCPtr serviceRPC;
};
typedef std::shared_ptr<ServiceChannelRPC> ServiceChannelRPCPtr;

}  // namespace vendral
}  // namespace tarvic

#endif  // PV_SERVICE_H
