// ServiceChannelRPC publishes a ServiceRPC as a record (PVTop) on the "pvService" provider;
// the record makes ChannelImpl channels, which make ChannelRPCImpl request objects that hand
// each request to the service.
#include "pv/service.h"

#include <stdexcept>

#include "ownLines.h"
#include "pv/channelBase.h"
#include "pv/pvServiceProvider.h"

namespace tarvic {
namespace vendral {

using lantra::ChannelRPC;
using lantra::ChannelRPCRequester;
using morvel::Lock;
using morvel::MessageType;
using morvel::PVStructurePtr;
using morvel::Status;
using morvel::StringBuilder;

namespace {

// The RPC request object: passes each request, with the client's requester, to the service
// under its own mutex. destroy() only leaves the channel's RPC list; the object keeps its
// references until it is freed.
class ChannelRPCImpl : public ChannelRPC, public std::enable_shared_from_this<ChannelRPCImpl> {
 public:
  ChannelRPCImpl(const ChannelBasePtr& channel,
                 const ChannelRPCRequester::shared_pointer& channelRPCRequester,
                 const ServiceRPCPtr& serviceRPC)
      : channel(channel), channelRPCRequester(channelRPCRequester), serviceRPC(serviceRPC) {}

  void destroy() override {
    // The self-reference shares ownership with the pointer that createChannelRPC gave to
    // addChannelRPC, so the channel finds that entry.
    ChannelRPC::shared_pointer self = getPtrSelf();
    channel->removeChannelRPC(self);
  }

  ~ChannelRPCImpl() override {}

  void request(const PVStructurePtr& pvArgument, bool lastRequest) override {
    {
      Lock lock(dataMutex);
      serviceRPC->request(channelRPCRequester, pvArgument);
    }
    if (lastRequest)
      destroy();
  }

  String getRequesterName() override { return channelRPCRequester->getRequesterName(); }

  void message(const String& message, MessageType messageType) override {
    channelRPCRequester->message(message, messageType);
  }

  void lock() override { dataMutex.lock(); }
  void unlock() override { dataMutex.unlock(); }

 private:
  std::shared_ptr<ChannelRPCImpl> getPtrSelf() { return shared_from_this(); }

  // Constant after construction.
  const ChannelBasePtr channel;
  const ChannelRPCRequester::shared_pointer channelRPCRequester;
  const ServiceRPCPtr serviceRPC;
  // Serialises requests against each other and against a holder of lock().
  morvel::Mutex dataMutex;
};

// The channel of an RPC service: RPC is its one request kind, every other kind is refused
// by the base.
class ChannelImpl : public ChannelBase {
 public:
  ChannelImpl(const ChannelProvider::shared_pointer& channelProvider,
              const ChannelRequester::shared_pointer& requester, String name,
              const ServiceRPCPtr& serviceRPC)
      : ChannelBase(channelProvider, requester, name), serviceRPC(serviceRPC) {}

  ~ChannelImpl() override {}

  // Makes a request object, registers it with the channel and tells the requester
  // channelRPCConnect with Status::Ok before returning it. pvRequest is not looked at.
  ChannelRPC::shared_pointer createChannelRPC(
      const ChannelRPCRequester::shared_pointer& channelRPCRequester,
      const PVStructurePtr& /*pvRequest*/) override {
    ChannelRPC::shared_pointer channelRPC;
    {
      ChannelBasePtr self = getPtrSelf();
      channelRPC = makeSharedOnOwnLines<ChannelRPCImpl>(self, channelRPCRequester, serviceRPC);
    }
    addChannelRPC(channelRPC);
    channelRPCRequester->channelRPCConnect(Status::Ok, channelRPC);
    return channelRPC;
  }

  // An RPC channel has nothing to describe beyond its name, which getChannelName gives.
  void printInfo() override {}
  void printInfo(StringBuilder /*out*/) override {}

 private:
  const ServiceRPCPtr serviceRPC;
};

// The service record: answers its channel name with a new ChannelImpl for each client.
class PVTop : public ServicePVTop, public std::enable_shared_from_this<PVTop> {
 public:
  PVTop(String channelName, const ServiceRPCPtr& serviceRPC)
      : channelName(std::move(channelName)), serviceRPC(serviceRPC) {}
  ~PVTop() override {}

  String getName() override { return channelName; }

  ChannelBasePtr createChannel(const ChannelRequester::shared_pointer& requester,
                               const ChannelProvider::shared_pointer& provider) override {
    String name = channelName;
    // Created straight into a shared pointer of the concrete type, so that the channel's
    // self-reference is set.
    std::shared_ptr<ChannelImpl> channel =
        std::make_shared<ChannelImpl>(provider, requester, name, serviceRPC);
    return channel;
  }

  void destroy() override {}

 private:
  // Constant after construction: no lock needed.
  const String channelName;
  const ServiceRPCPtr serviceRPC;
};

}  // namespace

ServiceChannelRPC::ServiceChannelRPC(const String& channelName, const ServiceRPCPtr& serviceRPC)
    : serviceRPC(serviceRPC) {
  // An empty service would be called for every request and by the destructor.
  if (!serviceRPC) {
    throw std::invalid_argument("ServiceChannelRPC: service for channel \"" + channelName +
                                "\" must not be empty");
  }
  PVServiceProviderPtr provider = PVServiceProvider::getPVServiceProvider();
  std::shared_ptr<PVTop> record = std::make_shared<PVTop>(channelName, serviceRPC);
  provider->addRecord(record);
}

ServiceChannelRPC::~ServiceChannelRPC() {
  serviceRPC->destroy();
  serviceRPC.reset();
}

void ServiceChannelRPC::destroy() {}

}  // namespace vendral
}  // namespace tarvic
